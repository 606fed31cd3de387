// What the index front uses of the encrypted layer: the client of one index (keys, stores,
// item writes and reads, retrieval), the item batch it writes, the retrieval record ranking
// reads, and the key holder.
#pragma once

#include "encrypted/client.h"
#include "encrypted/item_batch.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "encrypted/secret_bytes.h"
