// Distances of a run of consecutive candidates to one query, with AVX-512 instructions, for
// the rankers' hot loops.
//
// The library is built without AVX-512 (GCC 12 miscompiles some code with it enabled, see
// CMakeLists.txt), so these few loops are written with intrinsics in functions compiled for
// AVX-512 alone and chosen at run time: Avx512ScanAvailable() says whether the CPU has it.
// Callers fall back to the portable loops of direct_distance.h otherwise. Results equal those
// loops' up to the order of the additions (16 lanes, four registers, folded pairwise), so
// NaN and infinities propagate the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvor::search {

bool Avx512ScanAvailable();

// out[i] = sum over d < dim of (q[d] - rows[i * dim + d])^2, for i < count.
void SquaredEuclideanRunAvx512(const float* q, const float* rows, size_t count, size_t dim, float* out);

// The same for 8-bit scalar codes decoded on the fly: with shifted_q = q - minimum,
// out[i] = sum over d of (shifted_q[d] - codes[i * dim + d] x scale[d])^2.
void SquaredEuclideanSQ8RunAvx512(const float* shifted_q, const float* scale, const uint8_t* codes, size_t count,
                                  size_t dim, float* out);

// Both for up to kMaxScanQueries queries over the same rows at once, each row read once:
// out[j][i] is query j's distance to row i, bit for bit what the one-query call gives.
// REQUIRES: 1 <= n_queries <= kMaxScanQueries.
inline constexpr size_t kMaxScanQueries = 4;
void SquaredEuclideanRunsAvx512(const float* const* queries, size_t n_queries, const float* rows, size_t count,
                                size_t dim, float* const* out);
void SquaredEuclideanSQ8RunsAvx512(const float* const* shifted_queries, size_t n_queries, const float* scale,
                                   const uint8_t* codes, size_t count, size_t dim, float* const* out);

// Cosine distances of float rows to up to kMaxScanQueries queries, each row's own norm summed
// once for all of them: out[j][i] = CosineFromParts(queries[j] . row i, query_norms[j],
// row i . row i) (direct_distance.h), bit for bit what the one-query call gives.
void CosineRunsAvx512(const float* const* queries, const float* query_norms, size_t n_queries, const float* rows,
                      size_t count, size_t dim, float* const* out);

// The same for 8-bit codes, each decoded to code x scale[d] + minimum[d] (one fused
// multiply-add, as DecodeScalar does).
void CosineSQ8RunsAvx512(const float* const* queries, const float* query_norms, size_t n_queries,
                         const float* minimum, const float* scale, const uint8_t* codes, size_t count, size_t dim,
                         float* const* out);

// out[i] = sum over s < n_subspaces of table[s * codebook_size + codes[i * row_stride + s]],
// for i < count. Only codes below codebook_size are read from the table: returns false when
// some code is not (the sums are then meaningless), true otherwise. When `packed` is not null,
// also writes row i's codes as bytes to packed[i * n_subspaces ...], a copy that
// PQPackedTableSumsAvx512 reads a quarter of the bytes of; it holds the codes when the call
// returns true and codebook_size <= 256.
// REQUIRES: n_subspaces x codebook_size < 2^31.
bool PQTableSumsAvx512(const float* table, size_t n_subspaces, size_t codebook_size, const uint32_t* codes,
                       size_t row_stride, size_t count, float* out, uint8_t* packed = nullptr);

// The same sums, bit for bit, from codes packed by PQTableSumsAvx512.
// REQUIRES: every packed code is below codebook_size.
void PQPackedTableSumsAvx512(const float* table, size_t n_subspaces, size_t codebook_size, const uint8_t* packed,
                             size_t count, float* out);

// One sub-space of a query's product-quantizer table: out[j] = sum over d < sub_dim, in
// order from 0, of (q[d] - by_dimension[d * codebook_size + j])^2, for j < codebook_size; the
// codebook is stored dimension-major. Each codeword sums its terms in the same order as the
// portable loop, one fused multiply-add each.
void PQSubspaceTableAvx512(const float* q, const float* by_dimension, size_t sub_dim, size_t codebook_size,
                           float* out);

// The same sub-space table for up to kMaxScanQueries queries at once, each codebook value
// read once for all of them: out[j] is what PQSubspaceTableAvx512 gives for queries[j], bit
// for bit. REQUIRES: 1 <= n_queries <= kMaxScanQueries.
void PQSubspaceTablesAvx512(const float* const* queries, size_t n_queries, const float* by_dimension,
                            size_t sub_dim, size_t codebook_size, float* const* out);

}  // namespace zelvor::search
