/*
 * Computes every query-point product, scaled and offset, in small register-sized tiles.
 * PackedPoints first rearranges the points so that one aligned load yields the same dimension of
 * 16 of them. PairwiseAvx512 then cuts the points into cache-sized blocks and the queries into
 * tiles, and picks the Tile instantiation that fits each piece from two tables. Both sides rely on
 * the same group size and on the 64-byte alignment set up by the constructor.
 */
#include "search/avx512_pairwise.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define ZELVOR_AVX512_PAIRWISE 1
// Applied function by function, so the PackedPoints constructor is still built for the ordinary
// target and does not need AVX-512.
#define ZELVOR_AVX512 [[gnu::target("avx512f,avx512bw,avx512dq,avx512vl,fma")]]
#endif

namespace zelvor::search {

namespace {

// One 512-bit register of floats; the 16-bit store masks have one bit per point of a group.
constexpr size_t kGroup = 16;
constexpr size_t kFloatsPerLine = 64 / sizeof(float);

}  // namespace

PackedPoints::PackedPoints(const float* points, size_t n_points, size_t dim) : n_points_(n_points), dim_(dim) {
  const size_t groups = (n_points + kGroup - 1) / kGroup;
  // The extra line leaves room to move the start forward by up to 15 floats. Zero filling supplies
  // the padding: 20 points take 2 groups, whose last 12 slots stay zero.
  storage_.assign(groups * kGroup * dim + kFloatsPerLine, 0.0f);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
  // A buffer 16 bytes past a 64-byte boundary skips 48 bytes, which is 12 floats.
  offset_ = ((64 - address % 64) % 64) / sizeof(float);
  float* packed = storage_.data() + offset_;
  for (size_t i = 0; i < n_points; ++i) {
    float* group = packed + (i / kGroup) * kGroup * dim;
    const float* point = points + i * dim;
    // Point 18 goes to slot 2 of group 1, its dimension d at group[d * 16 + 2].
    for (size_t d = 0; d < dim; ++d) group[d * kGroup + i % kGroup] = point[d];
  }
}

#ifdef ZELVOR_AVX512_PAIRWISE

namespace {

// Points per cache block: a block of packed points stays in the core's own cache while
// every query of the call passes over it.
constexpr size_t kBlockBytes = 512 * 1024;
// Queries per tile: 12 queries x 2 groups of points keep 24 sums in registers.
constexpr size_t kTileQueries = 12;

// Products of `Queries` queries with `Groups` (1 or 2) groups of 16 points, finished into
// distances and stored, the last group's stores masked to `last_mask`.
template <size_t Queries, size_t Groups>
ZELVOR_AVX512 void Tile(const float* group, size_t dim, const float* queries, const float* point_offsets,
                        const float* query_offsets, float scale, __mmask16 last_mask, float* out,
                        size_t out_stride) {
  const __m512 scale_vector = _mm512_set1_ps(scale);
  __m512 sums[Queries][Groups];
  for (size_t r = 0; r < Queries; ++r) {
    for (size_t g = 0; g < Groups; ++g) sums[r][g] = _mm512_setzero_ps();
  }
  const float* rows[Queries];
  for (size_t r = 0; r < Queries; ++r) rows[r] = queries + r * dim;
  for (size_t d = 0; d < dim; ++d) {
    __m512 values[Groups];
    // The aligned load faults on an address that is not a multiple of 64; each step here is a
    // whole number of 16-float lines from the aligned start.
    for (size_t g = 0; g < Groups; ++g) values[g] = _mm512_load_ps(group + g * kGroup * dim + d * kGroup);
    for (size_t r = 0; r < Queries; ++r) {
      const __m512 q = _mm512_set1_ps(rows[r][d]);
      for (size_t g = 0; g < Groups; ++g) sums[r][g] = _mm512_fmadd_ps(q, values[g], sums[r][g]);
    }
  }
  for (size_t g = 0; g < Groups; ++g) {
    const __mmask16 mask = g + 1 == Groups ? last_mask : static_cast<__mmask16>(0xFFFF);
    // The point offsets are not padded as the points are, so the mask keeps this load from reading
    // past their end.
    const __m512 offsets = _mm512_maskz_loadu_ps(mask, point_offsets + g * kGroup);
    for (size_t r = 0; r < Queries; ++r) {
      const __m512 finished =
          _mm512_add_ps(_mm512_fmadd_ps(sums[r][g], scale_vector, offsets), _mm512_set1_ps(query_offsets[r]));
      // Unmasked, the padding lanes would spill into the next query's row of `out`, or past its
      // end for the last query.
      _mm512_mask_storeu_ps(out + r * out_stride + g * kGroup, mask, finished);
    }
  }
}

using TileFunction = void (*)(const float*, size_t, const float*, const float*, const float*, float, __mmask16,
                              float*, size_t);

template <size_t Groups, size_t... Counts>
constexpr auto TileTable(std::index_sequence<Counts...>) {
  // Entry c handles c + 1 queries, hence the `tile - 1` index at the call.
  return std::array<TileFunction, sizeof...(Counts)>{&Tile<Counts + 1, Groups>...};
}

}  // namespace

ZELVOR_AVX512 void PairwiseAvx512(const PackedPoints& points, const float* point_offsets, const float* queries,
                                  const float* query_offsets, size_t n_queries, float scale, float* out) {
  static constexpr auto kOneGroup = TileTable<1>(std::make_index_sequence<kTileQueries>());
  static constexpr auto kTwoGroups = TileTable<2>(std::make_index_sequence<kTileQueries>());
  const size_t n_points = points.size();
  const size_t dim = points.dim();
  // Rounded down to whole pairs of groups, so each block starts on a group boundary and only the
  // last can hold a partial group. With dim 768, 524288 / 3072 gives 170 points, rounded to 160;
  // very wide points still get 32.
  const size_t block_points =
      std::max<size_t>(2 * kGroup, kBlockBytes / (std::max<size_t>(dim, 1) * sizeof(float)) / (2 * kGroup) * 2 * kGroup);
  for (size_t block = 0; block < n_points; block += block_points) {
    const size_t block_end = std::min(n_points, block + block_points);
    for (size_t first = 0; first < n_queries; first += kTileQueries) {
      const size_t tile = std::min(kTileQueries, n_queries - first);
      const float* tile_queries = queries + first * dim;
      for (size_t i = block; i < block_end; i += 2 * kGroup) {
        const size_t remaining = block_end - i;
        const bool two = remaining > kGroup;
        const size_t last = two ? remaining - kGroup : remaining;
        // With 20 points remaining, two groups run and the last keeps 4 lanes, mask 0x000F. Full
        // groups take the other branch because `last` can be large, and shifting by 32 or more is
        // undefined.
        const __mmask16 last_mask =
            last >= kGroup ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1U << last) - 1U);
        const TileFunction run = two ? kTwoGroups[tile - 1] : kOneGroup[tile - 1];
        // Since i is a multiple of 32, i * dim is exactly where its group begins in the packed
        // data.
        run(points.data() + i * dim, dim, tile_queries, point_offsets + i, query_offsets + first, scale,
            last_mask, out + first * n_points + i, n_points);
      }
    }
  }
}

#else

// Leaves `out` untouched, so it gives no results on these builds.
void PairwiseAvx512(const PackedPoints&, const float*, const float*, const float*, size_t, float, float*) {}

#endif

}  // namespace zelvor::search
