// Watches the global allocation functions of this test program: counts calls of operator
// new made on the current thread, to check that the fixed-input hashing paths allocate
// nothing, and searches blocks handed back to operator delete for secrets, to check that
// they were wiped before their memory was released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvor_encrypted_index::testing {

// Number of operator new calls of this thread so far.
size_t AllocationsOnThisThread();

// From now on, until StopWatchingFreedBlocks, every block freed through operator delete (by
// any thread) is searched for each of the first 64 `secrets` as an aligned 8-byte word.
void WatchFreedBlocksFor(std::span<const uint64_t> secrets);
// Stops the search and returns how many aligned words of the freed blocks held a secret.
size_t StopWatchingFreedBlocks();

}  // namespace zelvor_encrypted_index::testing
