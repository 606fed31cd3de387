// What the Python module uses of the index front: the client that creates, loads and lists
// indexes, the encrypted index itself, and how a writer waits for another writer of its index.
#pragma once

#include "index/client.h"
#include "index/encrypted_index.h"
#include "index/index_write_lock.h"
