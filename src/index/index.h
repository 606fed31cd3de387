// What the Python module uses of the index front: the client that creates, loads and lists
// indexes, and the encrypted index itself.
#pragma once

#include "index/client.h"
#include "index/encrypted_index.h"
