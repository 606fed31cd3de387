#include "search/scalar_quantizer.h"

#include <cmath>
#include <limits>
#include <string>

#include "search/failures.h"

namespace zelvor::search {

namespace {

template <typename Code>
constexpr float kTopCode = static_cast<float>(std::numeric_limits<Code>::max());

// Below this many codes a row loop is cheaper than waking the team.
constexpr uint64_t kParallelElements = 1 << 15;

bool MatchesDimension(const ScalarQuantizer& sq, size_t dim) {
  return sq.minimum.size() == dim && sq.scale.size() == dim;
}

// Clamped into [0, top] (NaN to top), then rounded half away from zero. Written with
// truncation and a comparison, which vectorise where std::round does not; v - trunc(v) is
// exact for v >= 0, so the halfway test is too.
template <typename Code>
Code ToCode(float v) {
  if (!(v < kTopCode<Code>)) v = kTopCode<Code>;
  if (v < 0.0f) v = 0.0f;
  float rounded = std::trunc(v);
  rounded += (v - rounded >= 0.5f) ? 1.0f : 0.0f;
  return static_cast<Code>(static_cast<int32_t>(rounded));
}

}  // namespace

template <typename Code>
void EncodeSQ(const Array2D<float>& data, const ScalarQuantizer& sq, Array2DView<Code> out) {
  const size_t dim = data.cols;
  if (!MatchesDimension(sq, dim)) {
    FailInvalidArgument("Embedding dimension does not match SQ quantizer dimension. Expected " +
                        std::to_string(sq.minimum.size()) + ", got " + std::to_string(dim));
  }
  if (out.rows != data.rows || out.cols != dim) {
    FailInvalidArgument("Output view dimensions do not match input embeddings.",
                        "Output view dimensions do not match input embeddings");
  }
  // One division per dimension; the loop then multiplies.
  std::vector<float> inverse_scale(dim);
  for (size_t d = 0; d < dim; ++d) inverse_scale[d] = 1.0f / sq.scale[d];

  const float* minimum = sq.minimum.data();
  const float* inverse = inverse_scale.data();
  const int64_t rows = static_cast<int64_t>(data.rows);
#pragma omp parallel for schedule(static) if (data.size() >= kParallelElements)
  for (int64_t i = 0; i < rows; ++i) {
    const float* x = data.row(static_cast<uint64_t>(i));
    Code* codes = out.row(static_cast<size_t>(i));
    for (size_t d = 0; d < dim; ++d) codes[d] = ToCode<Code>((x[d] - minimum[d]) * inverse[d]);
  }
}

template <typename Code>
Array2D<float> DecodeSQ(Array2DView<const Code> codes, const ScalarQuantizer& sq) {
  if (!MatchesDimension(sq, codes.cols)) {
    FailInvalidArgument("Quantized embedding dimension does not match SQ quantizer dimension. Expected " +
                        std::to_string(sq.minimum.size()) + ", got " + std::to_string(codes.cols));
  }
  Array2D<float> values(codes.rows, codes.cols);
  const size_t dim = codes.cols;
  const float* minimum = sq.minimum.data();
  const float* scale = sq.scale.data();
  const int64_t rows = static_cast<int64_t>(codes.rows);
#pragma omp parallel for schedule(static) if (codes.rows * codes.cols >= kParallelElements)
  for (int64_t i = 0; i < rows; ++i) {
    const Code* code = codes.row(static_cast<size_t>(i));
    float* x = values.row(static_cast<uint64_t>(i));
    // One rounding: the value is exactly minimum + code * scale rounded once.
    for (size_t d = 0; d < dim; ++d) x[d] = std::fma(static_cast<float>(code[d]), scale[d], minimum[d]);
  }
  return values;
}

template void EncodeSQ<uint8_t>(const Array2D<float>&, const ScalarQuantizer&, Array2DView<uint8_t>);
template void EncodeSQ<uint16_t>(const Array2D<float>&, const ScalarQuantizer&, Array2DView<uint16_t>);
template Array2D<float> DecodeSQ<uint8_t>(Array2DView<const uint8_t>, const ScalarQuantizer&);
template Array2D<float> DecodeSQ<uint16_t>(Array2DView<const uint16_t>, const ScalarQuantizer&);

}  // namespace zelvor::search
