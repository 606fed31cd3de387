// A search file that reads a store directly: the boundary check must refuse it.
#include "search/coarse_probe.h"
#include "storage/keystore.h"
#include "encrypted/retrieve_neighbors_result.h"
