#include "search/avx512_scan.h"

#include <algorithm>

#include "search/direct_distance.h"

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

ZELVOR_AVX512 inline __m512 DecodedDifference(__m512 acc, const float* shifted_q, __m512 code, __m512 scale,
                                              __mmask16 mask) {
  const __m512 diff = _mm512_fnmadd_ps(code, scale, _mm512_maskz_loadu_ps(mask, shifted_q));
  return _mm512_fmadd_ps(diff, diff, acc);
}

// The distances of each row to kQueries queries at once: a row's values are loaded (and its
// codes converted) once for all of them. Each of the Terms' kSums sums adds in four registers
// of its own, the same additions in the same order whatever kQueries is: blocks of 64 values
// spread over the four, whole registers after them into the first, the masked tail into the
// second.
//
// Candidate values: Float rows hold the values themselves and each term is (q - x)^2; 8-bit
// code rows are decoded on the fly and each term is (shifted_q - code x scale)^2. Cosine
// rows sum q.x for each query and x.x once for all of them.
template <int kQueries>
struct FloatRowTerms {
  static constexpr int kSums = kQueries;  // the distances themselves
  const float* const* queries;
  const float* rows;

  ZELVOR_AVX512 void Add(__m512 (&acc)[kQueries][4], int reg, const float* row, size_t d, __mmask16 mask) const {
    const __m512 x = _mm512_maskz_loadu_ps(mask, row + d);
#pragma GCC unroll 4
    for (int j = 0; j < kQueries; ++j) {
      acc[j][reg] = SquaredDifference(acc[j][reg], _mm512_maskz_loadu_ps(mask, queries[j] + d), x);
    }
  }
  const float* Row(size_t i, size_t dim) const { return rows + i * dim; }
};

template <int kQueries>
struct CodeRowTerms {
  static constexpr int kSums = kQueries;
  const float* const* shifted_queries;
  const float* scale;
  const uint8_t* codes;

  ZELVOR_AVX512 void Add(__m512 (&acc)[kQueries][4], int reg, const uint8_t* row, size_t d, __mmask16 mask) const {
    const __m512 code = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, row + d)));
    const __m512 step = _mm512_maskz_loadu_ps(mask, scale + d);
#pragma GCC unroll 4
    for (int j = 0; j < kQueries; ++j) {
      acc[j][reg] = DecodedDifference(acc[j][reg], shifted_queries[j] + d, code, step, mask);
    }
  }
  const uint8_t* Row(size_t i, size_t dim) const { return codes + i * dim; }
};

// Cosine sums: q.x for each query, then x.x, of the row values x.
template <int kQueries>
ZELVOR_AVX512 inline void AddCosineTerms(__m512 (&acc)[kQueries + 1][4], int reg, const float* const* queries,
                                         size_t d, __m512 x, __mmask16 mask) {
#pragma GCC unroll 4
  for (int j = 0; j < kQueries; ++j) {
    acc[j][reg] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, queries[j] + d), x, acc[j][reg]);
  }
  acc[kQueries][reg] = _mm512_fmadd_ps(x, x, acc[kQueries][reg]);
}

template <int kQueries>
void WriteCosines(float* const* out, size_t i, const float (&sums)[kQueries + 1], const float* query_norms) {
  for (int j = 0; j < kQueries; ++j) out[j][i] = CosineFromParts(sums[j], query_norms[j], sums[kQueries]);
}

template <int kQueries>
struct CosineRowTerms {
  static constexpr int kSums = kQueries + 1;
  const float* const* queries;
  const float* query_norms;
  const float* rows;

  ZELVOR_AVX512 void Add(__m512 (&acc)[kSums][4], int reg, const float* row, size_t d, __mmask16 mask) const {
    AddCosineTerms<kQueries>(acc, reg, queries, d, _mm512_maskz_loadu_ps(mask, row + d), mask);
  }
  const float* Row(size_t i, size_t dim) const { return rows + i * dim; }
  void Write(float* const* out, size_t i, const float (&sums)[kSums]) const {
    WriteCosines<kQueries>(out, i, sums, query_norms);
  }
};

// 8-bit codes decoded as the portable loops decode them: code x scale + minimum, one fused
// multiply-add.
template <int kQueries>
struct CodeCosineRowTerms {
  static constexpr int kSums = kQueries + 1;
  const float* const* queries;
  const float* query_norms;
  const float* minimum;
  const float* scale;
  const uint8_t* codes;

  ZELVOR_AVX512 void Add(__m512 (&acc)[kSums][4], int reg, const uint8_t* row, size_t d, __mmask16 mask) const {
    const __m512 code = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, row + d)));
    const __m512 x =
        _mm512_fmadd_ps(code, _mm512_maskz_loadu_ps(mask, scale + d), _mm512_maskz_loadu_ps(mask, minimum + d));
    AddCosineTerms<kQueries>(acc, reg, queries, d, x, mask);
  }
  const uint8_t* Row(size_t i, size_t dim) const { return codes + i * dim; }
  void Write(float* const* out, size_t i, const float (&sums)[kSums]) const {
    WriteCosines<kQueries>(out, i, sums, query_norms);
  }
};

template <int kQueries, typename Terms>
ZELVOR_AVX512 void RowsToQueries(const Terms& terms, size_t count, size_t dim, float* const* out) {
  const __mmask16 all = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    const auto* row = terms.Row(i, dim);
    __m512 acc[Terms::kSums][4];
#pragma GCC unroll 5
    for (int j = 0; j < Terms::kSums; ++j) {
      for (int reg = 0; reg < 4; ++reg) acc[j][reg] = _mm512_setzero_ps();
    }
    size_t d = 0;
    for (; d + 64 <= dim; d += 64) {
#pragma GCC unroll 4
      for (int reg = 0; reg < 4; ++reg) terms.Add(acc, reg, row, d + 16 * static_cast<size_t>(reg), all);
    }
    for (; d + 16 <= dim; d += 16) terms.Add(acc, 0, row, d, all);
    if (d < dim) terms.Add(acc, 1, row, d, TailMask(dim - d));
    float sums[Terms::kSums];
#pragma GCC unroll 5
    for (int j = 0; j < Terms::kSums; ++j) sums[j] = Fold(acc[j][0], acc[j][1], acc[j][2], acc[j][3]);
    if constexpr (Terms::kSums == kQueries) {
      for (int j = 0; j < kQueries; ++j) out[j][i] = sums[j];
    } else {
      terms.Write(out, i, sums);
    }
  }
}

template <template <int> class Terms, typename... Args>
ZELVOR_AVX512 void DispatchQueries(size_t n_queries, size_t count, size_t dim, float* const* out, Args... args) {
  switch (n_queries) {
    case 1:
      return RowsToQueries<1>(Terms<1>{args...}, count, dim, out);
    case 2:
      return RowsToQueries<2>(Terms<2>{args...}, count, dim, out);
    case 3:
      return RowsToQueries<3>(Terms<3>{args...}, count, dim, out);
    default:
      return RowsToQueries<4>(Terms<4>{args...}, count, dim, out);
  }
}

}  // namespace

ZELVOR_AVX512 void SquaredEuclideanRunAvx512(const float* q, const float* rows, size_t count, size_t dim,
                                             float* out) {
  SquaredEuclideanRunsAvx512(&q, 1, rows, count, dim, &out);
}

ZELVOR_AVX512 void SquaredEuclideanSQ8RunAvx512(const float* shifted_q, const float* scale, const uint8_t* codes,
                                                size_t count, size_t dim, float* out) {
  SquaredEuclideanSQ8RunsAvx512(&shifted_q, 1, scale, codes, count, dim, &out);
}

ZELVOR_AVX512 void SquaredEuclideanRunsAvx512(const float* const* queries, size_t n_queries, const float* rows,
                                              size_t count, size_t dim, float* const* out) {
  DispatchQueries<FloatRowTerms>(n_queries, count, dim, out, queries, rows);
}

ZELVOR_AVX512 void SquaredEuclideanSQ8RunsAvx512(const float* const* shifted_queries, size_t n_queries,
                                                 const float* scale, const uint8_t* codes, size_t count, size_t dim,
                                                 float* const* out) {
  DispatchQueries<CodeRowTerms>(n_queries, count, dim, out, shifted_queries, scale, codes);
}

ZELVOR_AVX512 void CosineRunsAvx512(const float* const* queries, const float* query_norms, size_t n_queries,
                                    const float* rows, size_t count, size_t dim, float* const* out) {
  DispatchQueries<CosineRowTerms>(n_queries, count, dim, out, queries, query_norms, rows);
}

ZELVOR_AVX512 void CosineSQ8RunsAvx512(const float* const* queries, const float* query_norms, size_t n_queries,
                                       const float* minimum, const float* scale, const uint8_t* codes, size_t count,
                                       size_t dim, float* const* out) {
  DispatchQueries<CodeCosineRowTerms>(n_queries, count, dim, out, queries, query_norms, minimum, scale, codes);
}

namespace {

// Stored 32-bit codes: each is checked against the codebook (a lane whose code is not below
// it is marked in `invalid` and reads nothing) and, when `packed` is set, written there as a
// byte, n_subspaces bytes a row.
struct WideCodes {
  const uint32_t* codes;
  size_t row_stride;
  size_t n_subspaces;
  __m512i limit;
  uint8_t* packed;
  __mmask16 invalid = 0;

  const char* Row(size_t i) const { return reinterpret_cast<const char*>(codes + i * row_stride); }
  size_t RowBytes() const { return n_subspaces * sizeof(uint32_t); }
  ZELVOR_AVX512 __m512i Load(size_t i, size_t s, __mmask16 mask, __mmask16& valid) {
    const __m512i code = _mm512_maskz_loadu_epi32(mask, codes + i * row_stride + s);
    valid = _mm512_mask_cmplt_epu32_mask(mask, code, limit);
    invalid = static_cast<__mmask16>(invalid | (mask & ~valid));
    if (packed != nullptr) _mm512_mask_cvtepi32_storeu_epi8(packed + i * n_subspaces + s, mask, code);
    return code;
  }
};

// Codes packed as bytes by WideCodes, n_subspaces a row, each known to name a codeword.
struct PackedCodes {
  const uint8_t* codes;
  size_t n_subspaces;

  const char* Row(size_t i) const { return reinterpret_cast<const char*>(codes + i * n_subspaces); }
  size_t RowBytes() const { return n_subspaces; }
  ZELVOR_AVX512 __m512i Load(size_t i, size_t s, __mmask16 mask, __mmask16& valid) const {
    valid = mask;
    return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, codes + i * n_subspaces + s));
  }
};

// Row i's table entries, sixteen sub-spaces per gather (lane s reads
// table[s * codebook_size + code s]), summed into alternating registers and folded: the
// lanes whose sum is the row's distance.
template <typename Codes>
ZELVOR_AVX512 inline __m512 RowTableLanes(const float* table, size_t n_subspaces, size_t codebook_size, Codes& codes,
                                          size_t i, __m512i lane_offsets) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  for (size_t s = 0; s < n_subspaces; s += 16) {
    const __mmask16 mask = n_subspaces - s >= 16 ? static_cast<__mmask16>(0xFFFF) : TailMask(n_subspaces - s);
    __mmask16 valid;
    const __m512i code = codes.Load(i, s, mask, valid);
    const __m512i index = _mm512_add_epi32(
        code, _mm512_add_epi32(lane_offsets, _mm512_set1_epi32(static_cast<int>(s * codebook_size))));
    const __m512 values = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), valid, index, table, 4);
    if ((s / 16) % 2 == 0) {
      a0 = _mm512_add_ps(a0, values);
    } else {
      a1 = _mm512_add_ps(a1, values);
    }
  }
  return _mm512_add_ps(a0, a1);
}

// The lane sums of sixteen rows at once, each added in the pairs _mm512_reduce_add_ps adds
// (halves, then quarters, then lanes 0 + 2 and 1 + 3, then those two), so every sum equals
// the one-row reduction bit for bit; the shuffles are shared by the sixteen rows.
ZELVOR_AVX512 inline __m512 SixteenLaneSums(const __m512 (&rows)[16]) {
  __m512 halves[8];  // rows 2h and 2h + 1: the 8 half sums of each
  for (int h = 0; h < 8; ++h) {
    const __m512 a = rows[2 * h], b = rows[2 * h + 1];
    halves[h] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                              _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  __m512 quarters[4];  // quarter r of quarters[g]: the 4 quarter sums of row 4g + r
  for (int g = 0; g < 4; ++g) {
    const __m512 a = halves[2 * g], b = halves[2 * g + 1];
    quarters[g] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  __m512 pairs[2];  // per quarter r: lanes 0 + 2 and 1 + 3 of rows 8p + r, then 8p + 4 + r
  for (int p = 0; p < 2; ++p) {
    const __m512d a = _mm512_castps_pd(quarters[2 * p]), b = _mm512_castps_pd(quarters[2 * p + 1]);
    pairs[p] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  // Lane 4r + g holds row 4g + r.
  const __m512 sums = _mm512_add_ps(_mm512_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512i row_order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  return _mm512_permutexvar_ps(row_order, sums);
}

// Requests rows first .. end - 1 (those below count) into the L1 cache.
template <typename Codes>
ZELVOR_AVX512 inline void RequestRows(const Codes& codes, size_t first, size_t end, size_t count) {
  for (size_t ahead = first; ahead < std::min(count, end); ++ahead) {
    const char* row = codes.Row(ahead);
    for (size_t byte = 0; byte < codes.RowBytes(); byte += 64) _mm_prefetch(row + byte, _MM_HINT_T0);
  }
}

// The sums of rows 0 .. count - 1, sixteen at a time. Each group of 16 rows first requests
// the codes of the next group, which arrive while this group's gathers wait on the table; the
// first group requests its own as well. The last group may hold fewer than sixteen rows: its
// other lanes sum zeros and are not stored, and each stored sum is still the one-row
// reduction bit for bit.
template <typename Codes>
ZELVOR_AVX512 void GroupTableSums(const float* table, size_t n_subspaces, size_t codebook_size, Codes& codes,
                                  size_t count, float* out) {
  const __m512i lane_offsets =
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                         _mm512_set1_epi32(static_cast<int>(codebook_size)));
  RequestRows(codes, 0, 16, count);
  for (size_t i = 0; i < count; i += 16) {
    RequestRows(codes, i + 16, i + 32, count);
    const size_t group = std::min<size_t>(16, count - i);
    __m512 rows[16];
    for (size_t r = 0; r < group; ++r) rows[r] = RowTableLanes(table, n_subspaces, codebook_size, codes, i + r, lane_offsets);
    for (size_t r = group; r < 16; ++r) rows[r] = _mm512_setzero_ps();
    _mm512_mask_storeu_ps(out + i, TailMask(group), SixteenLaneSums(rows));
  }
}

}  // namespace

ZELVOR_AVX512 bool PQTableSumsAvx512(const float* table, size_t n_subspaces, size_t codebook_size,
                                     const uint32_t* codes, size_t row_stride, size_t count, float* out,
                                     uint8_t* packed) {
  WideCodes wide{codes, row_stride, n_subspaces, _mm512_set1_epi32(static_cast<int>(codebook_size)), packed};
  GroupTableSums(table, n_subspaces, codebook_size, wide, count, out);
  return wide.invalid == 0;
}

ZELVOR_AVX512 void PQPackedTableSumsAvx512(const float* table, size_t n_subspaces, size_t codebook_size,
                                           const uint8_t* packed, size_t count, float* out) {
  PackedCodes codes{packed, n_subspaces};
  GroupTableSums(table, n_subspaces, codebook_size, codes, count, out);
}

namespace {

// Sub-space tables of kQueries queries, kBlocks blocks of sixteen codewords side by side:
// each codebook value is loaded once for all the queries, and each block's sum waits on its
// own previous multiply-add only, so the blocks keep both FMA units busy where one block at a
// time waited out every multiply-add's latency. Each codeword sums its terms from dimension
// 0 on, one fused multiply-add each, whatever kQueries and kBlocks are.
template <int kQueries, int kBlocks>
ZELVOR_AVX512 void SubspaceTables(const float* const* queries, const float* by_dimension, size_t sub_dim,
                                  size_t codebook_size, float* const* out) {
  constexpr size_t kSpan = 16 * kBlocks;
  size_t j = 0;
  for (; j + kSpan <= codebook_size; j += kSpan) {
    __m512 sums[kQueries][kBlocks];
#pragma GCC unroll 8
    for (int q = 0; q < kQueries; ++q) {
      for (int b = 0; b < kBlocks; ++b) sums[q][b] = _mm512_setzero_ps();
    }
    for (size_t d = 0; d < sub_dim; ++d) {
      __m512 qd[kQueries];
#pragma GCC unroll 4
      for (int q = 0; q < kQueries; ++q) qd[q] = _mm512_set1_ps(queries[q][d]);
      const float* values = by_dimension + d * codebook_size + j;
#pragma GCC unroll 8
      for (int b = 0; b < kBlocks; ++b) {
        const __m512 x = _mm512_loadu_ps(values + 16 * b);
#pragma GCC unroll 4
        for (int q = 0; q < kQueries; ++q) {
          const __m512 diff = _mm512_sub_ps(qd[q], x);
          sums[q][b] = _mm512_fmadd_ps(diff, diff, sums[q][b]);
        }
      }
    }
#pragma GCC unroll 8
    for (int q = 0; q < kQueries; ++q) {
      for (int b = 0; b < kBlocks; ++b) _mm512_storeu_ps(out[q] + j + 16 * b, sums[q][b]);
    }
  }
  for (; j < codebook_size; j += 16) {
    const __mmask16 mask =
        codebook_size - j >= 16 ? static_cast<__mmask16>(0xFFFF) : TailMask(codebook_size - j);
    __m512 sum[kQueries];
#pragma GCC unroll 4
    for (int q = 0; q < kQueries; ++q) sum[q] = _mm512_setzero_ps();
    for (size_t d = 0; d < sub_dim; ++d) {
      const __m512 x = _mm512_maskz_loadu_ps(mask, by_dimension + d * codebook_size + j);
#pragma GCC unroll 4
      for (int q = 0; q < kQueries; ++q) {
        const __m512 diff = _mm512_sub_ps(_mm512_set1_ps(queries[q][d]), x);
        sum[q] = _mm512_fmadd_ps(diff, diff, sum[q]);
      }
    }
#pragma GCC unroll 4
    for (int q = 0; q < kQueries; ++q) _mm512_mask_storeu_ps(out[q] + j, mask, sum[q]);
  }
}

}  // namespace

ZELVOR_AVX512 void PQSubspaceTableAvx512(const float* q, const float* by_dimension, size_t sub_dim,
                                         size_t codebook_size, float* out) {
  PQSubspaceTablesAvx512(&q, 1, by_dimension, sub_dim, codebook_size, &out);
}

// Four queries of four blocks hold 16 sums in registers, as one or two queries of eight do.
ZELVOR_AVX512 void PQSubspaceTablesAvx512(const float* const* queries, size_t n_queries, const float* by_dimension,
                                          size_t sub_dim, size_t codebook_size, float* const* out) {
  switch (n_queries) {
    case 1:
      return SubspaceTables<1, 8>(queries, by_dimension, sub_dim, codebook_size, out);
    case 2:
      return SubspaceTables<2, 8>(queries, by_dimension, sub_dim, codebook_size, out);
    case 3:
      return SubspaceTables<3, 4>(queries, by_dimension, sub_dim, codebook_size, out);
    default:
      return SubspaceTables<4, 4>(queries, by_dimension, sub_dim, codebook_size, out);
  }
}

#else

bool Avx512ScanAvailable() { return false; }
void SquaredEuclideanRunAvx512(const float*, const float*, size_t, size_t, float*) {}
void SquaredEuclideanSQ8RunAvx512(const float*, const float*, const uint8_t*, size_t, size_t, float*) {}
void SquaredEuclideanRunsAvx512(const float* const*, size_t, const float*, size_t, size_t, float* const*) {}
void SquaredEuclideanSQ8RunsAvx512(const float* const*, size_t, const float*, const uint8_t*, size_t, size_t,
                                   float* const*) {}
void CosineRunsAvx512(const float* const*, const float*, size_t, const float*, size_t, size_t, float* const*) {}
void CosineSQ8RunsAvx512(const float* const*, const float*, size_t, const float*, const float*, const uint8_t*,
                         size_t, size_t, float* const*) {}
bool PQTableSumsAvx512(const float*, size_t, size_t, const uint32_t*, size_t, size_t, float*, uint8_t*) {
  return false;
}
void PQPackedTableSumsAvx512(const float*, size_t, size_t, const uint8_t*, size_t, float*) {}
void PQSubspaceTableAvx512(const float*, const float*, size_t, size_t, float*) {}
void PQSubspaceTablesAvx512(const float* const*, size_t, const float*, size_t, size_t, float* const*) {}

#endif

}  // namespace zelvor::search
