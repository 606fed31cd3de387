// Storage for the decrypted payload rows of a retrieval.
//
// A retrieval writes every row of its result right after making it, so a fresh block costs
// its first touch: a page fault and the kernel's zeroing per page, about a third of the
// decryption itself for a large result. A caller that retrieves again into the same result
// object therefore gets its previous block back when nothing else holds it, and the new
// plaintext overwrites the old; only blocks made here are taken back, never storage a
// caller put into the result.
//
// Thread safety: none beyond the caller's own object; blocks of different results are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/array2d.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

// rows x cols bytes of uninitialised storage. `previous` (moved in) is reused when it was made
// by this function, is held by nothing else, and its block holds rows * cols bytes without
// being more than four times larger; bytes of its old plaintext beyond the new rows are
// wiped. Otherwise `previous` is released before a new block is taken, so a caller never
// holds two results' worth of storage. Throws std::bad_alloc when no block can be had.
[[nodiscard]] zelvor::Array2D<uint8_t> ResultRows(size_t rows, size_t cols, zelvor::Array2D<uint8_t> previous);

}  // namespace zelvor_encrypted_index::internal::encrypted_index
