// Distances between one query and one candidate, read once, in place: the rankers score every
// candidate with these loops.
//
// The loops keep kPartialSums independent partial sums (four AVX2 registers' worth), so
// consecutive multiply-adds do not wait on each other, and fold them pairwise at the end. The
// summation order therefore differs from a plain left-to-right loop in the last bits only
// (no -ffast-math: NaN and infinities behave as IEEE says, and a NaN anywhere in either
// operand makes the distance NaN).
//
// Scalar-quantized candidates are decoded inside the same loop (code x scale + minimum, one
// fused multiply-add, as the decoder does), so no decoded copy is ever written.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zelvor::search {

inline constexpr size_t kPartialSums = 32;

// Adds the upper half of `partial` onto the lower half until one sum is left. Every loop has a
// fixed length, so the partial sums stay in registers.
template <size_t kWidth>
inline float FoldPartialSums(float* partial) {
  if constexpr (kWidth == 1) {
    return partial[0];
  } else {
    for (size_t lane = 0; lane < kWidth / 2; ++lane) partial[lane] += partial[lane + kWidth / 2];
    return FoldPartialSums<kWidth / 2>(partial);
  }
}

// Sum over d < dim of term(d): kPartialSums interleaved partial sums over the whole blocks,
// folded pairwise, plus the sum of the last dim % kPartialSums terms in order.
template <typename Term>
inline float SumOfTerms(size_t dim, const Term& term) {
  float partial[kPartialSums] = {};
  size_t d = 0;
  for (; d + kPartialSums <= dim; d += kPartialSums) {
    for (size_t lane = 0; lane < kPartialSums; ++lane) partial[lane] += term(d + lane);
  }
  float rest = 0.0f;
  for (; d < dim; ++d) rest += term(d);
  return FoldPartialSums<kPartialSums>(partial) + rest;
}

// The two sums of a cosine distance, q.x and x.x, in one pass, each in half as many partial
// sums.
struct DotAndSquaredNorm {
  float dot;
  float squared_norm;
};

template <typename Value>
inline DotAndSquaredNorm DotAndNormOfTerms(const float* q, size_t dim, const Value& value) {
  constexpr size_t kHalf = kPartialSums / 2;
  float dot[kHalf] = {};
  float xx[kHalf] = {};
  size_t d = 0;
  for (; d + kHalf <= dim; d += kHalf) {
    for (size_t lane = 0; lane < kHalf; ++lane) {
      const float x = value(d + lane);
      dot[lane] += q[d + lane] * x;
      xx[lane] += x * x;
    }
  }
  float dot_rest = 0.0f;
  float xx_rest = 0.0f;
  for (; d < dim; ++d) {
    const float x = value(d);
    dot_rest += q[d] * x;
    xx_rest += x * x;
  }
  return {FoldPartialSums<kHalf>(dot) + dot_rest, FoldPartialSums<kHalf>(xx) + xx_rest};
}

// Sum over d of (q[d] - x[d])^2.
inline float SquaredEuclideanDirect(const float* q, const float* x, size_t dim) {
  return SumOfTerms(dim, [q, x](size_t d) {
    const float diff = q[d] - x[d];
    return diff * diff;
  });
}

// 1 - dot / (|q| |x|), or 1 when either norm is 0; not clamped. `query_norm` is |q|, computed
// once per query.
inline float CosineFromParts(float dot, float query_norm, float candidate_squared_norm) {
  const float w = query_norm * std::sqrt(candidate_squared_norm);
  return w != 0.0f ? 1.0f - dot / w : 1.0f;
}

inline float CosineDirect(const float* q, float query_norm, const float* x, size_t dim) {
  const DotAndSquaredNorm sums = DotAndNormOfTerms(q, dim, [x](size_t d) { return x[d]; });
  return CosineFromParts(sums.dot, query_norm, sums.squared_norm);
}

// The decoded value of one scalar code.
template <typename Code>
inline float DecodeScalar(Code code, float minimum, float scale) {
  return std::fma(static_cast<float>(code), scale, minimum);
}

// `shifted_query` is q - minimum, computed once per query: the difference to the decoded value
// is then one fused multiply-add, shifted_query[d] - code x scale[d].
template <typename Code>
inline float SquaredEuclideanDirectSQ(const float* shifted_query, const Code* codes, const float* scale, size_t dim) {
  return SumOfTerms(dim, [shifted_query, codes, scale](size_t d) {
    const float diff = std::fma(-static_cast<float>(codes[d]), scale[d], shifted_query[d]);
    return diff * diff;
  });
}

template <typename Code>
inline float CosineDirectSQ(const float* q, float query_norm, const Code* codes, const float* minimum,
                            const float* scale, size_t dim) {
  const DotAndSquaredNorm sums = DotAndNormOfTerms(
      q, dim, [codes, minimum, scale](size_t d) { return DecodeScalar(codes[d], minimum[d], scale[d]); });
  return CosineFromParts(sums.dot, query_norm, sums.squared_norm);
}

}  // namespace zelvor::search
