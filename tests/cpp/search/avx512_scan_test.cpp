#include "search/avx512_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "search/direct_distance.h"
#include "search/distance.h"

namespace zelvor::search {
namespace {

// Lengths around the kernels' steps: whole registers of 16, blocks of 64, and masked tails.
constexpr size_t kDims[] = {1, 7, 15, 16, 17, 63, 64, 65, 100, 128, 384};

class Avx512ScanTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Avx512ScanAvailable()) GTEST_SKIP() << "this CPU has no AVX-512";
  }
  std::mt19937 rng_{41};
  std::vector<float> Uniform(size_t n, float low, float high) {
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> out(n);
    for (float& v : out) v = value(rng_);
    return out;
  }
};

TEST_F(Avx512ScanTest, FloatAndScalarCodeRunsEqualTheSumOfSquares) {
  constexpr size_t kCount = 5;
  for (size_t dim : kDims) {
    SCOPED_TRACE(dim);
    const std::vector<float> q = Uniform(dim, -2, 2);
    const std::vector<float> rows = Uniform(kCount * dim, -2, 2);
    const std::vector<float> scale = Uniform(dim, 0.01f, 0.1f);
    std::vector<uint8_t> codes(kCount * dim);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(rng_() % 256);
    std::vector<float> flat(kCount), sq(kCount);
    SquaredEuclideanRunAvx512(q.data(), rows.data(), kCount, dim, flat.data());
    SquaredEuclideanSQ8RunAvx512(q.data(), scale.data(), codes.data(), kCount, dim, sq.data());
    for (size_t i = 0; i < kCount; ++i) {
      double flat_reference = 0, sq_reference = 0;
      for (size_t d = 0; d < dim; ++d) {
        const double diff = static_cast<double>(q[d]) - rows[i * dim + d];
        const double decoded_diff = static_cast<double>(q[d]) - static_cast<double>(codes[i * dim + d]) * scale[d];
        flat_reference += diff * diff;
        sq_reference += decoded_diff * decoded_diff;
      }
      EXPECT_NEAR(flat[i], flat_reference, 1e-5 * (1 + flat_reference));
      EXPECT_NEAR(sq[i], sq_reference, 1e-5 * (1 + sq_reference));
    }
  }
}

// Several queries scored over the same rows at once get bit for bit what each query gets for
// each row alone, NaN rows included.
TEST_F(Avx512ScanTest, RunsOfSeveralQueriesEqualEachQueryAndRowAlone) {
  constexpr size_t kCount = 6;
  const auto bits = [](float value) {
    uint32_t out = 0;
    std::memcpy(&out, &value, sizeof(out));
    return out;
  };
  for (size_t dim : kDims) {
    SCOPED_TRACE(dim);
    std::vector<float> rows = Uniform(kCount * dim, -2, 2);
    rows[2 * dim + dim / 2] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> scale = Uniform(dim, 0.01f, 0.1f);
    const std::vector<float> minimum = Uniform(dim, -1, 0);
    std::vector<uint8_t> codes(kCount * dim);
    for (uint8_t& code : codes) code = static_cast<uint8_t>(rng_() % 256);
    std::vector<std::vector<float>> queries;
    std::vector<float> norms;
    for (size_t j = 0; j < kMaxScanQueries; ++j) {
      queries.push_back(Uniform(dim, -2, 2));
      norms.push_back(Uniform(1, 0.5f, 4)[0]);
    }
    for (size_t n = 1; n <= kMaxScanQueries; ++n) {
      SCOPED_TRACE(n);
      std::vector<std::vector<float>> flat(n, std::vector<float>(kCount)), sq(n, std::vector<float>(kCount)),
          cosine(n, std::vector<float>(kCount)), sq_cosine(n, std::vector<float>(kCount));
      std::vector<const float*> query_pointers;
      std::vector<float*> flat_out, sq_out, cosine_out, sq_cosine_out;
      for (size_t j = 0; j < n; ++j) {
        query_pointers.push_back(queries[j].data());
        flat_out.push_back(flat[j].data());
        sq_out.push_back(sq[j].data());
        cosine_out.push_back(cosine[j].data());
        sq_cosine_out.push_back(sq_cosine[j].data());
      }
      SquaredEuclideanRunsAvx512(query_pointers.data(), n, rows.data(), kCount, dim, flat_out.data());
      SquaredEuclideanSQ8RunsAvx512(query_pointers.data(), n, scale.data(), codes.data(), kCount, dim, sq_out.data());
      CosineRunsAvx512(query_pointers.data(), norms.data(), n, rows.data(), kCount, dim, cosine_out.data());
      CosineSQ8RunsAvx512(query_pointers.data(), norms.data(), n, minimum.data(), scale.data(), codes.data(), kCount,
                          dim, sq_cosine_out.data());
      for (size_t j = 0; j < n; ++j) {
        for (size_t i = 0; i < kCount; ++i) {
          const float* query = queries[j].data();
          float flat_alone = 0, sq_alone = 0, cosine_alone = 0, sq_cosine_alone = 0;
          float* cosine_alone_out = &cosine_alone;
          float* sq_cosine_alone_out = &sq_cosine_alone;
          const uint8_t* row_codes = codes.data() + i * dim;
          SquaredEuclideanRunAvx512(query, rows.data() + i * dim, 1, dim, &flat_alone);
          SquaredEuclideanSQ8RunAvx512(query, scale.data(), row_codes, 1, dim, &sq_alone);
          CosineRunsAvx512(&query, &norms[j], 1, rows.data() + i * dim, 1, dim, &cosine_alone_out);
          CosineSQ8RunsAvx512(&query, &norms[j], 1, minimum.data(), scale.data(), row_codes, 1, dim,
                              &sq_cosine_alone_out);
          EXPECT_EQ(bits(flat[j][i]), bits(flat_alone)) << "query " << j << ", row " << i;
          EXPECT_EQ(bits(sq[j][i]), bits(sq_alone)) << "query " << j << ", row " << i;
          EXPECT_EQ(bits(cosine[j][i]), bits(cosine_alone)) << "query " << j << ", row " << i;
          EXPECT_EQ(bits(sq_cosine[j][i]), bits(sq_cosine_alone)) << "query " << j << ", row " << i;
        }
      }
      EXPECT_TRUE(std::isnan(flat[n - 1][2]));
      EXPECT_TRUE(std::isnan(cosine[n - 1][2]));
    }
  }
}

// Cosine distances of float rows and of 8-bit code rows against a double-precision
// reference; a row or query of norm 0 is at distance 1.
TEST_F(Avx512ScanTest, CosineRunsEqualTheReferenceAndOneAtNormZero) {
  constexpr size_t kCount = 5;
  for (size_t dim : kDims) {
    SCOPED_TRACE(dim);
    std::vector<float> rows = Uniform(kCount * dim, -2, 2);
    std::fill(rows.begin() + 3 * static_cast<std::ptrdiff_t>(dim), rows.begin() + 4 * static_cast<std::ptrdiff_t>(dim), 0.0f);
    // Codes with scale 1/64 and minimum -2 decode to the float rows rounded to 1/64; row 3,
    // all codes 128, decodes to zeros.
    const std::vector<float> scale(dim, 1.0f / 64), minimum(dim, -2.0f);
    std::vector<uint8_t> codes(kCount * dim);
    std::vector<float> decoded(kCount * dim);
    for (size_t v = 0; v < codes.size(); ++v) {
      codes[v] = static_cast<uint8_t>(std::lround((rows[v] + 2.0f) * 64.0f) % 256);
      decoded[v] = codes[v] / 64.0f - 2.0f;
    }
    const std::vector<float> q = Uniform(dim, -2, 2);
    double q_norm = 0;
    for (float v : q) q_norm += static_cast<double>(v) * v;
    q_norm = std::sqrt(q_norm);
    const float* query = q.data();
    const float norm = static_cast<float>(q_norm);
    std::vector<float> out(kCount), sq_out(kCount);
    float* out_pointer = out.data();
    float* sq_out_pointer = sq_out.data();
    CosineRunsAvx512(&query, &norm, 1, rows.data(), kCount, dim, &out_pointer);
    CosineSQ8RunsAvx512(&query, &norm, 1, minimum.data(), scale.data(), codes.data(), kCount, dim, &sq_out_pointer);
    const auto reference = [&](const std::vector<float>& values, size_t i) {
      double dot = 0, xx = 0;
      for (size_t d = 0; d < dim; ++d) {
        dot += static_cast<double>(q[d]) * values[i * dim + d];
        xx += static_cast<double>(values[i * dim + d]) * values[i * dim + d];
      }
      return xx == 0 ? 1.0 : 1.0 - dot / (q_norm * std::sqrt(xx));
    };
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_NEAR(out[i], reference(rows, i), 1e-5) << "row " << i;
      EXPECT_NEAR(sq_out[i], reference(decoded, i), 1e-5) << "row " << i;
    }
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_EQ(sq_out[3], 1.0f);
    const std::vector<float> zero(dim, 0.0f);
    const float* zero_query = zero.data();
    const float zero_norm = 0.0f;
    CosineRunsAvx512(&zero_query, &zero_norm, 1, rows.data(), kCount, dim, &out_pointer);
    CosineSQ8RunsAvx512(&zero_query, &zero_norm, 1, minimum.data(), scale.data(), codes.data(), kCount, dim,
                        &sq_out_pointer);
    EXPECT_EQ(out, std::vector<float>(kCount, 1.0f));
    EXPECT_EQ(sq_out, std::vector<float>(kCount, 1.0f));
  }
}

// A NaN in the masked tail or in a full block reaches the distance; an infinite candidate
// value gives an infinite one.
TEST_F(Avx512ScanTest, NaNAndInfinityPropagateFromEveryPosition) {
  for (size_t dim : {17, 100}) {
    for (size_t position : {size_t{0}, dim - 1}) {
      SCOPED_TRACE(testing::Message() << "dim " << dim << ", position " << position);
      const std::vector<float> q = Uniform(dim, -1, 1);
      std::vector<float> rows = Uniform(2 * dim, -1, 1);
      rows[position] = std::numeric_limits<float>::quiet_NaN();
      rows[dim + position] = std::numeric_limits<float>::infinity();
      std::vector<float> out(2);
      SquaredEuclideanRunAvx512(q.data(), rows.data(), 2, dim, out.data());
      EXPECT_TRUE(std::isnan(out[0]));
      EXPECT_EQ(out[1], std::numeric_limits<float>::infinity());
    }
  }
}

// Every lane of a gather reads its own sub-space's table: each table entry is distinct, codes
// span the whole codebook, and rows are wider than the codes they hold.
TEST_F(Avx512ScanTest, TableSumsReadEachSubspaceOfEveryRow) {
  constexpr size_t kCodebook = 256;
  constexpr size_t kCount = 4;
  for (size_t n_subspaces : {1, 15, 16, 17, 48}) {
    SCOPED_TRACE(n_subspaces);
    const std::vector<float> table = Uniform(n_subspaces * kCodebook, 0, 10);
    const size_t stride = n_subspaces + 3;
    std::vector<uint32_t> codes(kCount * stride, 999999);  // never read beyond the codes
    for (size_t i = 0; i < kCount; ++i) {
      for (size_t s = 0; s < n_subspaces; ++s) codes[i * stride + s] = i == 0 ? 0 : (i == 1 ? 255 : rng_() % 256);
    }
    std::vector<float> out(kCount);
    PQTableSumsAvx512(table.data(), n_subspaces, kCodebook, codes.data(), stride, kCount, out.data());
    for (size_t i = 0; i < kCount; ++i) {
      double reference = 0;
      for (size_t s = 0; s < n_subspaces; ++s) reference += table[s * kCodebook + codes[i * stride + s]];
      EXPECT_NEAR(out[i], reference, 1e-5 * reference) << "row " << i;
    }
  }
}

// Rows are summed sixteen at a time with the remainder one by one: every row's sum is the
// same, bit for bit, as when it is summed alone, NaN and infinite entries included.
TEST_F(Avx512ScanTest, TableSumsOfManyRowsEqualThoseOfEachRowAlone) {
  constexpr size_t kCodebook = 256;
  for (size_t n_subspaces : {1, 16, 17, 48}) {
    std::vector<float> table = Uniform(n_subspaces * kCodebook, -10, 10);
    table[3] = std::numeric_limits<float>::quiet_NaN();
    table[5] = std::numeric_limits<float>::infinity();
    for (size_t count : {15, 16, 17, 40}) {
      SCOPED_TRACE(testing::Message() << n_subspaces << " sub-spaces, " << count << " rows");
      std::vector<uint32_t> codes(count * n_subspaces);
      for (uint32_t& code : codes) code = rng_() % 256;
      codes[n_subspaces] = 3;  // row 1 reads the NaN, the last row the infinity
      codes[(count - 1) * n_subspaces] = 5;
      std::vector<float> together(count);
      EXPECT_TRUE(
          PQTableSumsAvx512(table.data(), n_subspaces, kCodebook, codes.data(), n_subspaces, count, together.data()));
      for (size_t i = 0; i < count; ++i) {
        float alone = 0;
        PQTableSumsAvx512(table.data(), n_subspaces, kCodebook, codes.data() + i * n_subspaces, n_subspaces, 1, &alone);
        if (std::isnan(alone)) {
          EXPECT_TRUE(std::isnan(together[i])) << "row " << i;
        } else {
          EXPECT_EQ(together[i], alone) << "row " << i;
        }
      }
      EXPECT_TRUE(std::isnan(together[1]));
      EXPECT_EQ(together[count - 1], std::numeric_limits<float>::infinity());
    }
  }
}

// The byte copy a call packs holds every row's codes, nothing past them, and sums to the same
// distances bit for bit (NaN entries included) as the stored codes, in whole and partial
// groups of rows and of sub-spaces.
TEST_F(Avx512ScanTest, PackedCodesSumAsTheStoredCodes) {
  constexpr size_t kCodebook = 256;
  for (size_t n_subspaces : {1, 15, 16, 17, 48}) {
    std::vector<float> table = Uniform(n_subspaces * kCodebook, -10, 10);
    table[7] = std::numeric_limits<float>::quiet_NaN();
    const size_t stride = n_subspaces + 3;
    for (size_t count : {1, 15, 16, 17, 40}) {
      SCOPED_TRACE(testing::Message() << n_subspaces << " sub-spaces, " << count << " rows");
      std::vector<uint32_t> codes(count * stride, 999999);  // never read beyond the codes
      for (size_t i = 0; i < count; ++i) {
        for (size_t s = 0; s < n_subspaces; ++s) codes[i * stride + s] = rng_() % 256;
      }
      codes[(count - 1) * stride] = 7;  // the last row reads the NaN
      std::vector<uint8_t> packed(count * n_subspaces + 64, 0xAB);
      std::vector<float> stored(count), from_packed(count);
      ASSERT_TRUE(PQTableSumsAvx512(table.data(), n_subspaces, kCodebook, codes.data(), stride, count, stored.data(),
                                    packed.data()));
      for (size_t i = 0; i < count; ++i) {
        for (size_t s = 0; s < n_subspaces; ++s) ASSERT_EQ(packed[i * n_subspaces + s], codes[i * stride + s]);
      }
      for (size_t b = count * n_subspaces; b < packed.size(); ++b) ASSERT_EQ(packed[b], 0xAB) << "byte " << b;
      PQPackedTableSumsAvx512(table.data(), n_subspaces, kCodebook, packed.data(), count, from_packed.data());
      for (size_t i = 0; i + 1 < count; ++i) EXPECT_EQ(from_packed[i], stored[i]) << "row " << i;
      EXPECT_TRUE(std::isnan(stored[count - 1]));
      EXPECT_TRUE(std::isnan(from_packed[count - 1]));
    }
  }
}

// A code outside the codebook, in a block of sixteen rows or in the rows after it, in a full
// or a partial group of sub-spaces, is reported and never read (the table ends exactly where
// the sanitizer would notice).
TEST_F(Avx512ScanTest, TableSumsReportCodesOutsideTheCodebook) {
  constexpr size_t kCodebook = 256;
  constexpr size_t kCount = 20;
  for (size_t n_subspaces : {16, 20}) {
    const std::vector<float> table = Uniform(n_subspaces * kCodebook, 0, 1);
    for (size_t row : {0, 15, 16, 19}) {
      for (size_t s : {size_t{0}, n_subspaces - 1}) {
        for (uint32_t bad : {uint32_t{kCodebook}, uint32_t{0xFFFFFFFF}}) {
          SCOPED_TRACE(testing::Message() << n_subspaces << " sub-spaces, row " << row << ", sub-space " << s
                                          << ", code " << bad);
          std::vector<uint32_t> codes(kCount * n_subspaces, kCodebook - 1);
          codes[row * n_subspaces + s] = bad;
          std::vector<float> out(kCount);
          EXPECT_FALSE(
              PQTableSumsAvx512(table.data(), n_subspaces, kCodebook, codes.data(), n_subspaces, kCount, out.data()));
        }
      }
    }
  }
}

// Each codeword's entry sums its dimensions in order from 0, as a plain loop does (up to the
// rounding of fused multiply-adds), including the masked last block of codewords.
TEST_F(Avx512ScanTest, SubspaceTablesEqualTheOrderedSumOfEveryCodeword) {
  for (size_t codebook_size : {1, 16, 37, 256}) {
    for (size_t sub_dim : {1, 4, 8}) {
      SCOPED_TRACE(testing::Message() << codebook_size << " codewords of " << sub_dim);
      const std::vector<float> q = Uniform(sub_dim, -3, 3);
      const std::vector<float> by_dimension = Uniform(sub_dim * codebook_size, -3, 3);
      std::vector<float> out(codebook_size + 1, -1.0f);
      PQSubspaceTableAvx512(q.data(), by_dimension.data(), sub_dim, codebook_size, out.data());
      for (size_t j = 0; j < codebook_size; ++j) {
        double expected = 0.0;
        for (size_t d = 0; d < sub_dim; ++d) {
          const double diff = static_cast<double>(q[d]) - by_dimension[d * codebook_size + j];
          expected += diff * diff;
        }
        EXPECT_NEAR(out[j], expected, 1e-6 * (1 + expected)) << j;
      }
      EXPECT_EQ(out[codebook_size], -1.0f);  // nothing written past the table
    }
  }
}

// Several queries' tables from one read of the codebook are each query's own table, bit for
// bit, with the main loops of four and eight blocks of sixteen codewords and their tails.
TEST_F(Avx512ScanTest, SubspaceTablesOfSeveralQueriesEqualEachQueryAlone) {
  for (size_t codebook_size : {1, 37, 64, 128, 256, 300}) {
    for (size_t sub_dim : {1, 3, 8}) {
      const std::vector<float> by_dimension = Uniform(sub_dim * codebook_size, -3, 3);
      for (size_t n_queries = 1; n_queries <= kMaxScanQueries; ++n_queries) {
        SCOPED_TRACE(testing::Message() << codebook_size << " codewords of " << sub_dim << ", " << n_queries
                                        << " queries");
        std::vector<std::vector<float>> queries, together;
        const float* query_pointers[kMaxScanQueries];
        float* out[kMaxScanQueries];
        for (size_t j = 0; j < n_queries; ++j) {
          queries.push_back(Uniform(sub_dim, -3, 3));
          together.emplace_back(codebook_size + 1, -1.0f);
        }
        for (size_t j = 0; j < n_queries; ++j) {
          query_pointers[j] = queries[j].data();
          out[j] = together[j].data();
        }
        PQSubspaceTablesAvx512(query_pointers, n_queries, by_dimension.data(), sub_dim, codebook_size, out);
        for (size_t j = 0; j < n_queries; ++j) {
          std::vector<float> alone(codebook_size + 1, -1.0f);
          PQSubspaceTableAvx512(queries[j].data(), by_dimension.data(), sub_dim, codebook_size, alone.data());
          EXPECT_EQ(std::memcmp(together[j].data(), alone.data(), alone.size() * sizeof(float)), 0) << "query " << j;
        }
      }
    }
  }
}

// The rankers take these kernels where the CPU has AVX-512 and the portable loops of
// direct_distance.h elsewhere, so both must rank alike: over every dimension up to 70 and
// values that include zeros of both signs, subnormals, infinities and NaN (the magnitudes whose
// squares overflow are left out: there the order of the additions decides), each kernel gives
// NaN, an infinity or a number where the portable loop does, and numbers that agree up to the
// order of the additions.
TEST_F(Avx512ScanTest, KernelsRankAsThePortableLoopsOnEdgeValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float edge_values[] = {0.0f, -0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 1e-40f, -1e-40f};
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto value = [&](unsigned one_in) {
    return rng_() % one_in == 0 ? edge_values[rng_() % std::size(edge_values)] : normal(rng_);
  };
  const auto expect_alike = [](float kernel, float portable, const char* name) {
    if (std::isnan(portable) || std::isinf(portable)) {
      EXPECT_EQ(std::isnan(kernel), std::isnan(portable)) << name << ": " << kernel << " vs " << portable;
      if (std::isinf(portable)) {
        EXPECT_EQ(kernel, portable) << name;
      }
    } else {
      EXPECT_NEAR(kernel, portable, 1e-4f * (1.0f + std::abs(portable))) << name;
    }
  };
  for (int trial = 0; trial < 4000; ++trial) {
    const size_t dim = 1 + rng_() % 70;
    const unsigned one_in = trial % 2 == 0 ? 8 : 1000000;  // half the trials without edge values
    std::vector<float> q(dim), x(dim), minimum(dim), scale(dim), shifted(dim);
    std::vector<uint8_t> codes(dim);
    for (size_t d = 0; d < dim; ++d) {
      q[d] = value(one_in);
      x[d] = value(one_in);
      minimum[d] = rng_() % 16 == 0 ? value(one_in) : -1.0f;
      scale[d] = rng_() % 16 == 0 ? value(one_in) : 0.01f;
      shifted[d] = q[d] - minimum[d];
      codes[d] = static_cast<uint8_t>(rng_() % 256);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", dim " << dim);
    const float norm = std::sqrt(SquaredNorm(q.data(), dim));
    const float* query = q.data();
    const float* shifted_query = shifted.data();
    float kernel = 0.0f;
    float* out = &kernel;
    SquaredEuclideanRunsAvx512(&query, 1, x.data(), 1, dim, &out);
    expect_alike(kernel, SquaredEuclideanDirect(q.data(), x.data(), dim), "squared Euclidean");
    CosineRunsAvx512(&query, &norm, 1, x.data(), 1, dim, &out);
    expect_alike(kernel, CosineDirect(q.data(), norm, x.data(), dim), "cosine");
    SquaredEuclideanSQ8RunsAvx512(&shifted_query, 1, scale.data(), codes.data(), 1, dim, &out);
    expect_alike(kernel, SquaredEuclideanDirectSQ(shifted.data(), codes.data(), scale.data(), dim),
                 "squared Euclidean of 8-bit codes");
    CosineSQ8RunsAvx512(&query, &norm, 1, minimum.data(), scale.data(), codes.data(), 1, dim, &out);
    expect_alike(kernel, CosineDirectSQ(q.data(), norm, codes.data(), minimum.data(), scale.data(), dim),
                 "cosine of 8-bit codes");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zelvor::search
