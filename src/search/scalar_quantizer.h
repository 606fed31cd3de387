// Scalar quantizer: each dimension stored as an unsigned 8- or 16-bit code on a linear
// per-dimension scale.
//
// Code c of dimension d stands for minimum[d] + c * scale[d]; code 0 is the training
// minimum and the top code (255 or 65535) the training maximum, up to rounding. The index
// front trains the quantizer (per-dimension minimum and range / top code, or a scale of 1.0
// for a constant dimension, so a trained quantizer never has a zero scale) and picks the
// 8- or 16-bit form by sq_bits; these functions never read `bits`.
//
// In payload rows an 8-bit code row is dim bytes and a 16-bit one 2 * dim bytes, each code
// little-endian (callers reach them through ViewAs).
//
// Thread safety: calls run on the caller's thread and spread rows over OpenMP threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/array2d.h"

namespace zelvor::search {

struct ScalarQuantizer {
  int32_t bits = 8;            // code width, 8 or 16
  std::vector<float> minimum;  // per dimension: smallest training value
  std::vector<float> scale;    // per dimension: value step of one code, never 0 once trained
};

// Writes the code of every element of `data` (n x dim) to `out`, element (i, d) at
// i * out.cols + d. Values are clamped into [minimum, top of range]; NaN gives the top code;
// halves round away from zero.
// Refused (logged at ERROR, then std::invalid_argument), in this order:
//   "Embedding dimension does not match SQ quantizer dimension. Expected <minimum size>, got <dim>"
//   "Output view dimensions do not match input embeddings" (logged with a final full stop)
template <typename Code>
void EncodeSQ(const Array2D<float>& data, const ScalarQuantizer& sq, Array2DView<Code> out);

// The values the codes stand for, as a new rows x cols matrix.
// Refused (logged at ERROR, then std::invalid_argument):
//   "Quantized embedding dimension does not match SQ quantizer dimension. Expected <minimum size>, got <cols>"
template <typename Code>
Array2D<float> DecodeSQ(Array2DView<const Code> codes, const ScalarQuantizer& sq);

extern template void EncodeSQ<uint8_t>(const Array2D<float>&, const ScalarQuantizer&, Array2DView<uint8_t>);
extern template void EncodeSQ<uint16_t>(const Array2D<float>&, const ScalarQuantizer&, Array2DView<uint16_t>);
extern template Array2D<float> DecodeSQ<uint8_t>(Array2DView<const uint8_t>, const ScalarQuantizer&);
extern template Array2D<float> DecodeSQ<uint16_t>(Array2DView<const uint16_t>, const ScalarQuantizer&);

}  // namespace zelvor::search
