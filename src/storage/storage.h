// What other folders use of the stores: the Keystore interface, the store-kind table (making
// stores, listing indexes, registering the remote kinds), the local stores and the RAM cache.
//
// Store authors (src/remote_storage) also build on the helpers every store shares:
// storage/store_log.h (logging and refusal texts), storage/batch_checks.h (batch-push
// checks), storage/byte_rows.h, storage/value_size_table.h and storage/parallel_for.h.
#pragma once

#include "storage/keystore.h"
#include "storage/memory_keystore.h"
#include "storage/ram_cache.h"
#include "storage/rocksdb_index_listing.h"
#include "storage/rocksdb_keystore.h"
#include "storage/store_kinds.h"
#include "storage/thread_safe_memory_keystore.h"
