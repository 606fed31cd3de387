// Slabs: the objects that hold the items of one batch push, up to 1,000 to an object.
//
// Stored format (little-endian), for n entries with distinct keys; never change it:
//   offset 0          4 bytes   n
//   4 + 12*i          8 bytes   key of entry i
//   12 + 12*i         4 bytes   length of entry i's value
//   4 + 12*n          ...       the values, concatenated in entry order
// Bytes after the last value are ignored.
//
// Slab ids order the slabs of an index: a reader keeps, for each key, the value of the slab
// whose name (the id in fixed-width hex) sorts last. Bits 63..16 are the Unix time in units of
// 2^-16 s (bits 63..32 the seconds), so slabs that processes write in turn sort in the order
// written, across restarts, as far as their clocks agree; bits 15..0 are a per-process seed,
// so two writers at the same instant make different ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zelvor_encrypted_index::internal::backing_store {

inline constexpr size_t kSlabEntries = 1000;

// Entries start .. start+count-1 of keys/values as one slab. Throws std::invalid_argument
// for a value of 4 GiB or more, whose length an entry cannot hold.
[[nodiscard]] std::vector<uint8_t> PackVariableSlab(const std::vector<uint64_t>& keys,
                                                    const std::vector<std::vector<uint8_t>>& values, size_t start,
                                                    size_t count);

// Appends the slab's entries to keys and values. A malformed slab throws std::runtime_error
// ("Invalid variable slab data: ...") and appends nothing.
void UnpackVariableSlab(const std::vector<uint8_t>& slab, std::vector<uint64_t>& keys,
                        std::vector<std::vector<uint8_t>>& values);

// A new slab id. Within one process ids only grow, even when the system clock steps back.
// Thread-safe. `unix_ticks` is the clock, the Unix time in units of 2^-16 s (tests pass their
// own).
[[nodiscard]] uint64_t GenerateSlabId(const std::function<uint64_t()>& unix_ticks);
[[nodiscard]] uint64_t GenerateSlabId();

}  // namespace zelvor_encrypted_index::internal::backing_store
