// The plain image of a QuantizerSet, the plaintext that sealing encrypts.
//
// Layout (little-endian, offsets from the start of the image):
//   uint32 coarse count, uint32 PQ count, uint32 scalar-quantizer count;
//   per coarse codebook, then per PQ codebook: uint32 k, uint32 rows, uint32 cols, zero bytes
//     up to the next multiple of 64, rows x cols float32 values row-major;
//   per scalar quantizer: int32 bits, uint32 n, n float32 minimum values, n float32 scales.
// The 64-byte alignment lets a parsed set use the centroid values in place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/array2d.h"
#include "index/quantizer_set.h"

namespace zelvor {

// A scalar quantizer whose scale and minimum sizes differ throws std::invalid_argument.
[[nodiscard]] std::vector<uint8_t> SerializeQuantizerImage(const QuantizerSet& set);

// Parses the first `size` bytes of `image` (one row, 64-byte aligned storage). The set keeps
// `image` as its backing and its codebooks point into it. An image that ends early or whose
// sizes overflow throws std::runtime_error "Malformed quantizer image".
[[nodiscard]] std::unique_ptr<QuantizerSet> ParseQuantizerImage(Array2D<uint8_t> image, uint64_t size);

}  // namespace zelvor
