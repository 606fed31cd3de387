/*
 * Checks the AVX-512 pairwise product in two ways: directly, against a double-precision loop and
 * with planted NaNs, and through ProbeDistances, against the pairwise functions of distance.h.
 * Inputs come from fixed seeds, so a failure repeats on the same standard library. In the direct
 * tests vectors lie one after another in flat arrays, and the output holds one row per query, so
 * query j and point i meet at j * n_points + i.
 */
#include "search/avx512_pairwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "search/avx512_scan.h"
#include "search/distance.h"
#include "search/probe_distances.h"

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> Normal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(n);
  for (float& v : values) v = normal(rng);
  return values;
}

class Avx512PairwiseTest : public testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so no kernel is called on a CPU
  // that lacks the instructions.
  void SetUp() override {
    if (!Avx512ScanAvailable()) GTEST_SKIP() << "this CPU has no AVX-512";
  }
};

// Point counts around the groups of 16, the pairs of groups and the cache blocks (320 points
// of 384 dimensions); query counts around the tiles of 12.
TEST_F(Avx512PairwiseTest, EveryPointAndQueryGetsItsFinishedProduct) {
  struct Case {
    size_t dim, n_points, n_queries;
  };
  // For example, 33 points are one pair of groups plus a single point, 25 queries are two tiles
  // plus one, and 700 points of 384 dimensions are two blocks of 320 plus 60.
  const Case cases[] = {{1, 1, 1},   {7, 15, 2},   {16, 16, 11}, {16, 17, 12},  {33, 31, 13},
                        {5, 32, 24}, {9, 33, 25},  {384, 700, 14}, {128, 2048, 3}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dim << " dims, " << c.n_points << " points, " << c.n_queries << " queries");
    // The seed advances before each draw, so points, queries and both offset arrays differ from
    // one another and between cases.
    const std::vector<float> points = Normal(c.n_points * c.dim, ++seed);
    const std::vector<float> queries = Normal(c.n_queries * c.dim, ++seed);
    const std::vector<float> point_offsets = Normal(c.n_points, ++seed);
    const std::vector<float> query_offsets = Normal(c.n_queries, ++seed);
    // The extra last element is a sentinel: it must still hold 123 after the call.
    std::vector<float> out(c.n_points * c.n_queries + 1, 123.0f);
    PairwiseAvx512(PackedPoints(points.data(), c.n_points, c.dim), point_offsets.data(), queries.data(),
                   query_offsets.data(), c.n_queries, -2.0f, out.data());
    for (size_t j = 0; j < c.n_queries; ++j) {
      for (size_t i = 0; i < c.n_points; ++i) {
        double dot = 0;
        for (size_t d = 0; d < c.dim; ++d) dot += static_cast<double>(points[i * c.dim + d]) * queries[j * c.dim + d];
        const double expected = -2.0 * dot + point_offsets[i] + query_offsets[j];
        // The tolerance grows with the product because float rounding does; the 1 keeps it above
        // zero when the product is near 0. A dot of 49 allows an error of 0.005.
        ASSERT_NEAR(out[j * c.n_points + i], expected, 1e-4 * (1 + std::abs(dot))) << "point " << i << ", query " << j;
      }
    }
    EXPECT_EQ(out.back(), 123.0f) << "written past the end";
  }
}

// A NaN in a query spoils that query's row alone, a NaN in a point that point's column alone.
TEST_F(Avx512PairwiseTest, NaNReachesOnlyItsOwnProducts) {
  const size_t dim = 20, n_points = 40, n_queries = 5;
  std::vector<float> points = Normal(n_points * dim, 3);
  std::vector<float> queries = Normal(n_queries * dim, 4);
  // Point 33 is the second point after the first pair of groups (32 points), and 19 is its last
  // dimension; the query's NaN sits in its first dimension instead.
  points[33 * dim + 19] = kNaN;
  queries[2 * dim + 0] = kNaN;
  const std::vector<float> zeros(n_points, 0.0f);
  std::vector<float> out(n_points * n_queries);
  // The 40 zeros serve as both offset arrays, which is enough for 5 queries, and the factor 1
  // leaves the bare dot products.
  PairwiseAvx512(PackedPoints(points.data(), n_points, dim), zeros.data(), queries.data(), zeros.data(), n_queries,
                 1.0f, out.data());
  for (size_t j = 0; j < n_queries; ++j) {
    for (size_t i = 0; i < n_points; ++i) {
      EXPECT_EQ(std::isnan(out[j * n_points + i]), j == 2 || i == 33) << "point " << i << ", query " << j;
    }
  }
}

// The packed path (many queries) and the BLAS path (one query at a time) agree for both
// distances, zero vectors included.
TEST_F(Avx512PairwiseTest, ProbeDistancesMatchTheBlasProducts) {
  const size_t dim = 24, n_candidates = 50, n_queries = 30;
  std::vector<float> candidate_values = Normal(dim * n_candidates, 5);
  // Candidate 7 and query 0 become zero vectors, for which cosine has no norm to divide by.
  std::fill(candidate_values.begin() + 7 * dim, candidate_values.begin() + 8 * dim, 0.0f);
  std::vector<float> query_values = Normal(dim * n_queries, 6);
  std::fill(query_values.begin(), query_values.begin() + dim, 0.0f);
  // Armadillo stores matrices by column, so each column is one vector of 24 values.
  const arma::fmat candidates(candidate_values.data(), dim, n_candidates);
  const arma::fmat queries(query_values.data(), dim, n_queries);
  for (ProbeDistance distance : {ProbeDistance::SquaredEuclidean, ProbeDistance::Cosine}) {
    const arma::fmat packed = ProbeDistances(candidates, distance, n_queries).Compute(queries);
    const arma::fmat blas = distance == ProbeDistance::Cosine ? PairwiseCosine(queries, candidates)
                                                              : PairwiseSquaredEuclidean(queries, candidates);
    // The shapes must match before the loop below, which walks both results by one linear index:
    // element k is candidate k % 50 of query k / 50.
    ASSERT_EQ(packed.n_rows, n_candidates);
    ASSERT_EQ(packed.n_cols, n_queries);
    for (arma::uword k = 0; k < packed.n_elem; ++k) EXPECT_NEAR(packed[k], blas[k], 1e-4 * (1 + std::abs(blas[k])));
    // Every product with the zero candidate is exactly 0, so no summation order can make the paths
    // differ there, and equality is required instead of closeness.
    EXPECT_EQ(packed(7, 3), blas(7, 3));
  }
}

}  // namespace
}  // namespace zelvor::search
