#include "search/avx512_scan.h"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 reports the deliberately undefined vectors inside its own AVX-512 reductions and
// conversions as possibly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define ZELVOR_AVX512_SCAN 1
#define ZELVOR_AVX512 [[gnu::target("avx512f,avx512bw,avx512dq,avx512vl,fma")]]
#endif

namespace zelvor::search {

#ifdef ZELVOR_AVX512_SCAN

bool Avx512ScanAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return available;
}

namespace {

ZELVOR_AVX512 inline __mmask16 TailMask(size_t remaining) {
  return static_cast<__mmask16>((1U << remaining) - 1U);
}

// Four accumulators added pairwise, then across lanes.
ZELVOR_AVX512 inline float Fold(__m512 a, __m512 b, __m512 c, __m512 d) {
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)));
}

ZELVOR_AVX512 inline __m512 SquaredDifference(__m512 acc, __m512 q, __m512 x) {
  const __m512 diff = _mm512_sub_ps(q, x);
  return _mm512_fmadd_ps(diff, diff, acc);
}

ZELVOR_AVX512 float SquaredEuclideanOne(const float* q, const float* x, size_t dim) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  size_t d = 0;
  for (; d + 64 <= dim; d += 64) {
    a0 = SquaredDifference(a0, _mm512_loadu_ps(q + d), _mm512_loadu_ps(x + d));
    a1 = SquaredDifference(a1, _mm512_loadu_ps(q + d + 16), _mm512_loadu_ps(x + d + 16));
    a2 = SquaredDifference(a2, _mm512_loadu_ps(q + d + 32), _mm512_loadu_ps(x + d + 32));
    a3 = SquaredDifference(a3, _mm512_loadu_ps(q + d + 48), _mm512_loadu_ps(x + d + 48));
  }
  for (; d + 16 <= dim; d += 16) a0 = SquaredDifference(a0, _mm512_loadu_ps(q + d), _mm512_loadu_ps(x + d));
  if (d < dim) {
    const __mmask16 mask = TailMask(dim - d);
    a1 = SquaredDifference(a1, _mm512_maskz_loadu_ps(mask, q + d), _mm512_maskz_loadu_ps(mask, x + d));
  }
  return Fold(a0, a1, a2, a3);
}

ZELVOR_AVX512 inline __m512 DecodedDifference(__m512 acc, const float* shifted_q, const float* scale,
                                              const uint8_t* codes, __mmask16 mask) {
  const __m512 code = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, codes)));
  const __m512 diff =
      _mm512_fnmadd_ps(code, _mm512_maskz_loadu_ps(mask, scale), _mm512_maskz_loadu_ps(mask, shifted_q));
  return _mm512_fmadd_ps(diff, diff, acc);
}

ZELVOR_AVX512 float SquaredEuclideanSQ8One(const float* shifted_q, const float* scale, const uint8_t* codes,
                                           size_t dim) {
  const __mmask16 all = 0xFFFF;
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  size_t d = 0;
  for (; d + 64 <= dim; d += 64) {
    a0 = DecodedDifference(a0, shifted_q + d, scale + d, codes + d, all);
    a1 = DecodedDifference(a1, shifted_q + d + 16, scale + d + 16, codes + d + 16, all);
    a2 = DecodedDifference(a2, shifted_q + d + 32, scale + d + 32, codes + d + 32, all);
    a3 = DecodedDifference(a3, shifted_q + d + 48, scale + d + 48, codes + d + 48, all);
  }
  for (; d + 16 <= dim; d += 16) a0 = DecodedDifference(a0, shifted_q + d, scale + d, codes + d, all);
  if (d < dim) a1 = DecodedDifference(a1, shifted_q + d, scale + d, codes + d, TailMask(dim - d));
  return Fold(a0, a1, a2, a3);
}

}  // namespace

ZELVOR_AVX512 void SquaredEuclideanRunAvx512(const float* q, const float* rows, size_t count, size_t dim,
                                             float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = SquaredEuclideanOne(q, rows + i * dim, dim);
}

ZELVOR_AVX512 void SquaredEuclideanSQ8RunAvx512(const float* shifted_q, const float* scale, const uint8_t* codes,
                                                size_t count, size_t dim, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = SquaredEuclideanSQ8One(shifted_q, scale, codes + i * dim, dim);
}

// Sixteen sub-spaces per gather: lane s reads table[s * codebook_size + code s].
ZELVOR_AVX512 void PQTableSumsAvx512(const float* table, size_t n_subspaces, size_t codebook_size,
                                     const uint32_t* codes, size_t row_stride, size_t count, float* out) {
  const __m512i lane_offsets =
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                         _mm512_set1_epi32(static_cast<int>(codebook_size)));
  for (size_t i = 0; i < count; ++i) {
    const uint32_t* row = codes + i * row_stride;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    size_t s = 0;
    for (; s < n_subspaces; s += 16) {
      const __mmask16 mask = n_subspaces - s >= 16 ? static_cast<__mmask16>(0xFFFF) : TailMask(n_subspaces - s);
      const __m512i index = _mm512_add_epi32(_mm512_maskz_loadu_epi32(mask, row + s),
                                             _mm512_add_epi32(lane_offsets, _mm512_set1_epi32(static_cast<int>(
                                                                                  s * codebook_size))));
      const __m512 values = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, index, table, 4);
      if ((s / 16) % 2 == 0) {
        a0 = _mm512_add_ps(a0, values);
      } else {
        a1 = _mm512_add_ps(a1, values);
      }
    }
    out[i] = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
  }
}

ZELVOR_AVX512 void PQSubspaceTableAvx512(const float* q, const float* by_dimension, size_t sub_dim,
                                         size_t codebook_size, float* out) {
  for (size_t j = 0; j < codebook_size; j += 16) {
    const __mmask16 mask =
        codebook_size - j >= 16 ? static_cast<__mmask16>(0xFFFF) : TailMask(codebook_size - j);
    __m512 sum = _mm512_setzero_ps();
    for (size_t d = 0; d < sub_dim; ++d) {
      const __m512 diff =
          _mm512_sub_ps(_mm512_set1_ps(q[d]), _mm512_maskz_loadu_ps(mask, by_dimension + d * codebook_size + j));
      sum = _mm512_fmadd_ps(diff, diff, sum);
    }
    _mm512_mask_storeu_ps(out + j, mask, sum);
  }
}

#else

bool Avx512ScanAvailable() { return false; }
void SquaredEuclideanRunAvx512(const float*, const float*, size_t, size_t, float*) {}
void SquaredEuclideanSQ8RunAvx512(const float*, const float*, const uint8_t*, size_t, size_t, float*) {}
void PQTableSumsAvx512(const float*, size_t, size_t, const uint32_t*, size_t, size_t, float*) {}
void PQSubspaceTableAvx512(const float*, const float*, size_t, size_t, float*) {}

#endif

}  // namespace zelvor::search
