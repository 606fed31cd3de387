// Distances between one query and one candidate, for lists too small to be worth a matrix
// kernel call.
//
// The loops are written for the vectoriser: `omp simd` reductions let the compiler keep one
// partial sum per lane, so the summation order differs from a plain left-to-right loop in the
// last bits only (no -ffast-math: NaN and infinities behave as IEEE says).
//
// Scalar-quantized candidates are decoded inside the same loop (code x scale + minimum, one
// fused multiply-add, as the decoder does), so no decoded copy is ever written.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zelvor::search {

// Sum over d of (q[d] - x[d])^2.
inline float SquaredEuclideanDirect(const float* q, const float* x, size_t dim) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (size_t d = 0; d < dim; ++d) {
    const float diff = q[d] - x[d];
    sum += diff * diff;
  }
  return sum;
}

// 1 - dot / (|q| |x|), or 1 when either norm is 0; not clamped. `query_norm` is |q|, computed
// once per query.
inline float CosineFromParts(float dot, float query_norm, float candidate_squared_norm) {
  const float w = query_norm * std::sqrt(candidate_squared_norm);
  return w != 0.0f ? 1.0f - dot / w : 1.0f;
}

inline float CosineDirect(const float* q, float query_norm, const float* x, size_t dim) {
  float dot = 0.0f;
  float xx = 0.0f;
#pragma omp simd reduction(+ : dot, xx)
  for (size_t d = 0; d < dim; ++d) {
    dot += q[d] * x[d];
    xx += x[d] * x[d];
  }
  return CosineFromParts(dot, query_norm, xx);
}

// The decoded value of one scalar code.
template <typename Code>
inline float DecodeScalar(Code code, float minimum, float scale) {
  return std::fma(static_cast<float>(code), scale, minimum);
}

template <typename Code>
inline float SquaredEuclideanDirectSQ(const float* q, const Code* codes, const float* minimum, const float* scale,
                                      size_t dim) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (size_t d = 0; d < dim; ++d) {
    const float diff = q[d] - DecodeScalar(codes[d], minimum[d], scale[d]);
    sum += diff * diff;
  }
  return sum;
}

template <typename Code>
inline float CosineDirectSQ(const float* q, float query_norm, const Code* codes, const float* minimum,
                            const float* scale, size_t dim) {
  float dot = 0.0f;
  float xx = 0.0f;
#pragma omp simd reduction(+ : dot, xx)
  for (size_t d = 0; d < dim; ++d) {
    const float x = DecodeScalar(codes[d], minimum[d], scale[d]);
    dot += q[d] * x;
    xx += x * x;
  }
  return CosineFromParts(dot, query_norm, xx);
}

}  // namespace zelvor::search
