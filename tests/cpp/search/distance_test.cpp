/*
 * Checks the dense distance kernels, the error helpers and the BLAS thread setting. Points are
 * columns of Armadillo matrices, and a pairwise result has one row for each point of the second
 * argument and one column for each point of the first. Random inputs are compared with plain
 * double-precision loops, and kernels taking prepared norms or unit columns are held to the plain
 * ones. Further tests fix the rules for zero vectors, NaN, clamping, empty sets and mismatched
 * shapes.
 */
#include "search/distance.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "search/blas_threads.h"
#include "search/column_matrix.h"
#include "search/failures.h"

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A large offset such as 1000 gives points that are close together compared with their length.
arma::fmat RandomPoints(arma::uword dim, arma::uword count, unsigned seed, float offset = 0.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  arma::fmat points(dim, count);
  for (float& x : points) x = offset + normal(rng);
  return points;
}

// Sums squared differences directly, so it does not share the cancellation that affects a result
// built from norms.
double ReferenceSquaredDistance(const arma::fmat& x, arma::uword i, const arma::fmat& y, arma::uword j) {
  double sum = 0.0;
  for (arma::uword r = 0; r < x.n_rows; ++r) {
    const double diff = static_cast<double>(x(r, i)) - static_cast<double>(y(r, j));
    sum += diff * diff;
  }
  return sum;
}

double ReferenceCosineDistance(const arma::fmat& x, arma::uword i, const arma::fmat& y, arma::uword j) {
  double dot = 0.0, xx = 0.0, yy = 0.0;
  for (arma::uword r = 0; r < x.n_rows; ++r) {
    dot += static_cast<double>(x(r, i)) * y(r, j);
    xx += static_cast<double>(x(r, i)) * x(r, i);
    yy += static_cast<double>(y(r, j)) * y(r, j);
  }
  // A zero norm counts as 1, so a zero vector gives 1 - 0 = 1 instead of 0/0.
  const double nx = xx == 0.0 ? 1.0 : std::sqrt(xx);
  const double ny = yy == 0.0 ? 1.0 : std::sqrt(yy);
  return 1.0 - dot / (nx * ny);
}

// Squared distances from norms and a dot product lose accuracy in proportion to the norms.
double SquaredTolerance(const arma::fmat& x, arma::uword i, const arma::fmat& y, arma::uword j) {
  // With both squared norms near 100 the allowed error is about 0.002; the added 1.0 keeps some
  // slack for vectors near zero.
  return 1e-5 * (arma::dot(x.col(i), x.col(i)) + arma::dot(y.col(j), y.col(j)) + 1.0);
}

// The first argument gets m points and the second n, so a pairwise result is n by m.
struct Shape {
  arma::uword dim, m, n;
};
// Odd widths reach vector-loop tails; a single point reaches shape special cases.
const std::vector<Shape> kShapes = {{3, 7, 1}, {97, 1, 7}, {256, 13, 5}};

TEST(DistanceKernelTest, PairwiseSquaredEuclideanMatchesDoubleReferenceWithRowsFromSecondArgument) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(testing::Message() << "dim " << shape.dim << " m " << shape.m << " n " << shape.n);
    const arma::fmat a = RandomPoints(shape.dim, shape.m, 1);
    const arma::fmat b = RandomPoints(shape.dim, shape.n, 2, 0.5f);
    // The sum along dimension 0 is a 1 by n row, and the transpose makes it the n by 1 column the
    // cached-norms kernel requires. The norms belong to the second argument.
    const arma::fmat b_norms = arma::sum(arma::square(b), 0).t();
    const std::vector<arma::fmat> results = {PairwiseSquaredEuclidean(a, b), PairwiseSquaredEuclideanClamped(a, b),
                                             PairwiseSquaredEuclideanCachedNorms(a, b, b_norms)};
    for (const arma::fmat& d : results) {
      ASSERT_EQ(d.n_rows, shape.n);
      ASSERT_EQ(d.n_cols, shape.m);
      for (arma::uword i = 0; i < shape.n; ++i) {
        for (arma::uword j = 0; j < shape.m; ++j) {
          // Row i belongs to b and column j to a, hence b comes first in the reference call.
          EXPECT_NEAR(d(i, j), ReferenceSquaredDistance(b, i, a, j), SquaredTolerance(b, i, a, j));
        }
      }
    }
  }
}

TEST(DistanceKernelTest, PairwiseCosineMatchesDoubleReferenceWithRowsFromSecondArgument) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(testing::Message() << "dim " << shape.dim << " m " << shape.m << " n " << shape.n);
    const arma::fmat a = RandomPoints(shape.dim, shape.m, 3);
    const arma::fmat b = RandomPoints(shape.dim, shape.n, 4, 0.5f);
    const std::vector<arma::fmat> results = {PairwiseCosine(a, b), PairwiseCosineClamped(a, b),
                                             PairwiseCosineClampedFromUnitColumns(a, UnitColumns(b))};
    for (const arma::fmat& d : results) {
      ASSERT_EQ(d.n_rows, shape.n);
      ASSERT_EQ(d.n_cols, shape.m);
      for (arma::uword i = 0; i < shape.n; ++i) {
        for (arma::uword j = 0; j < shape.m; ++j) EXPECT_NEAR(d(i, j), ReferenceCosineDistance(b, i, a, j), 1e-5);
      }
    }
  }
}

TEST(DistanceKernelTest, ToVectorKernelsMatchDoubleReference) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(testing::Message() << "dim " << shape.dim << " n " << shape.m);
    const arma::fmat x = RandomPoints(shape.dim, shape.m, 5);
    const arma::fmat v = RandomPoints(shape.dim, 1, 6, -0.25f);
    const arma::fvec squared = SquaredEuclideanToVector(x, v);
    const arma::fvec cosine = CosineToVector(x, v);
    ASSERT_EQ(squared.n_elem, shape.m);
    ASSERT_EQ(cosine.n_elem, shape.m);
    for (arma::uword j = 0; j < shape.m; ++j) {
      EXPECT_NEAR(squared(j), ReferenceSquaredDistance(x, j, v, 0), SquaredTolerance(x, j, v, 0));
      EXPECT_NEAR(cosine(j), ReferenceCosineDistance(x, j, v, 0), 1e-5);
    }
  }
}

TEST(DistanceKernelTest, KernelsWithPreparedColumnsGiveExactlyThePlainResults) {
  arma::fmat x = RandomPoints(97, 9, 16);
  // A zero column brings the zero-norm rule into the comparison of prepared and plain kernels.
  x.col(4).zeros();
  const arma::fvec v = RandomPoints(97, 1, 17);
  const arma::fmat a = RandomPoints(97, 5, 18);
  const arma::fvec norms = SquaredColumnNorms(x);
  const arma::fmat unit = UnitColumns(x);
  // A tolerance of 0 asks for equal values, so callers can switch between the plain and prepared
  // kernels without changing results.
  EXPECT_TRUE(arma::approx_equal(SquaredEuclideanToVector(x, v, norms), SquaredEuclideanToVector(x, v), "absdiff", 0.0f));
  EXPECT_TRUE(arma::approx_equal(CosineToVectorFromUnitColumns(unit, v), CosineToVector(x, v), "absdiff", 0.0f));
  EXPECT_TRUE(arma::approx_equal(PairwiseCosineFromUnitColumns(a, unit), PairwiseCosine(a, x), "absdiff", 0.0f));
  EXPECT_TRUE(
      arma::approx_equal(PairwiseCosineClampedFromUnitColumns(a, unit), PairwiseCosineClamped(a, x), "absdiff", 0.0f));
  // There are 9 columns but only 8 norms; the next check pairs unit columns of height 96 with
  // points of height 97.
  EXPECT_THROW((void)SquaredEuclideanToVector(x, v, arma::fvec(8)), std::logic_error);
  EXPECT_THROW((void)PairwiseCosineFromUnitColumns(a, UnitColumns(RandomPoints(96, 9, 19))), std::logic_error);
}

TEST(DistanceKernelTest, KernelsReadArray2DRowsInPlaceAsColumns) {
  Array2D<float> rows(std::vector<float>{1, 2, 3, 4, 5, 6}, 3);  // points (1,2,3) and (4,5,6)
  const arma::fmat points = ColumnsOf(rows);
  // Rows of width 3 lie in memory just like Armadillo columns of height 3. Equal pointers mean
  // that points reads the buffer of rows, which must therefore outlive it.
  EXPECT_EQ(points.memptr(), rows.data);
  const arma::fmat d = PairwiseSquaredEuclidean(points, points);
  // The squared norms are 14 and 77 and the dot product is 32, so 14 + 77 - 64 = 27, the same as 9
  // + 9 + 9.
  EXPECT_FLOAT_EQ(d(0, 1), 27.0f);
  EXPECT_FLOAT_EQ(d(1, 0), 27.0f);
  const arma::fvec to_second = SquaredEuclideanToVector(points, VectorOf(rows.row(1), 3));
  EXPECT_FLOAT_EQ(to_second(0), 27.0f);
  EXPECT_EQ(to_second(1), 0.0f);
}

TEST(DistanceKernelTest, ClampedSquaredKernelsNeverGoNegativeForIdenticalPoints) {
  // Large, nearly equal coordinates make |x|^2 + |y|^2 - 2 x.y cancel to rounding noise.
  const arma::fmat points = RandomPoints(97, 16, 7, 1000.0f);
  const arma::fmat norms = arma::sum(arma::square(points), 0).t();
  const arma::fmat clamped = PairwiseSquaredEuclideanClamped(points, points);
  const arma::fmat cached = PairwiseSquaredEuclideanCachedNorms(points, points, norms);
  // A squared norm is about 97 * 1000 * 1000 = 9.7e7, where neighbouring floats are 8 apart, so a
  // difference that should be 0 can land on either side of it. The bound works out at 970.
  const float tiny = 1e-5f * 97 * 1000.0f * 1000.0f;
  for (arma::uword i = 0; i < points.n_cols; ++i) {
    EXPECT_GE(clamped(i, i), 0.0f);
    EXPECT_LE(clamped(i, i), tiny);
    EXPECT_GE(cached(i, i), 0.0f);
    EXPECT_LE(cached(i, i), tiny);
    const arma::fvec to_self = SquaredEuclideanToVector(points, arma::fvec(points.col(i)));
    EXPECT_GE(to_self(i), 0.0f);
    EXPECT_LE(to_self(i), tiny);
  }
}

TEST(DistanceKernelTest, ZeroVectorHasCosineDistanceExactlyOne) {
  arma::fmat points = RandomPoints(5, 3, 8);
  points.col(1).zeros();
  // A zero column is unchanged by the zero-norm rule, so it can go straight into the kernel that
  // expects unit columns.
  const arma::fmat zero(5, 1, arma::fill::zeros);
  for (const arma::fmat& d : {PairwiseCosine(points, zero), PairwiseCosineClamped(points, zero),
                              PairwiseCosineClampedFromUnitColumns(points, zero)}) {
    for (arma::uword j = 0; j < 3; ++j) EXPECT_EQ(d(0, j), 1.0f);
  }
  // Here the zero vector is in the first argument, and in the last check it is a column of the
  // matrix, so the rule is tested on both sides.
  EXPECT_EQ(PairwiseCosine(zero, points)(1, 0), 1.0f);
  const arma::fvec to_zero = CosineToVector(points, arma::fvec(5, arma::fill::zeros));
  for (arma::uword j = 0; j < 3; ++j) EXPECT_EQ(to_zero(j), 1.0f);
  EXPECT_EQ(CosineToVector(points, arma::fvec(points.col(0)))(1), 1.0f);
}

TEST(DistanceKernelTest, ClampedCosineStaysWithinZeroAndTwoForParallelAndOppositeVectors) {
  const arma::fmat base = RandomPoints(97, 8, 9);
  // Point j meets its parallel copy at row j and its opposite at row 8 + j. The factors 3 and -0.5
  // must not matter beyond their sign, as cosine distance depends only on direction.
  arma::fmat parallel_and_opposite = arma::join_rows(base * 3.0f, base * -0.5f);
  const arma::fmat d = PairwiseCosineClamped(base, parallel_and_opposite);
  for (arma::uword j = 0; j < 8; ++j) {
    // Rounding can push a cosine slightly past 1 or -1, which without the clamp would give a
    // distance just below 0 or above 2.
    EXPECT_GE(d(j, j), 0.0f);
    EXPECT_NEAR(d(j, j), 0.0f, 1e-6);
    EXPECT_LE(d(8 + j, j), 2.0f);
    EXPECT_NEAR(d(8 + j, j), 2.0f, 1e-6);
    const arma::fvec to_opposite = CosineToVector(base, arma::fvec(parallel_and_opposite.col(8 + j)));
    EXPECT_LE(to_opposite(j), 2.0f);
    EXPECT_NEAR(to_opposite(j), 2.0f, 1e-6);
  }
  EXPECT_GE(d.min(), 0.0f);
  EXPECT_LE(d.max(), 2.0f);
}

TEST(DistanceKernelTest, NaNBecomesZeroUnderClampAtZeroButStaysNaNUnderClampToRange) {
  arma::fmat points = RandomPoints(4, 2, 10);
  points(2, 1) = kNaN;
  const arma::fmat other = RandomPoints(4, 1, 11);
  const arma::fmat norms = arma::sum(arma::square(other), 0).t();
  EXPECT_TRUE(std::isnan(PairwiseSquaredEuclidean(points, other)(0, 1)));
  // After the clamp at 0 a NaN looks like a perfect match, so a caller that must notice NaN input
  // cannot rely on this result.
  EXPECT_EQ(PairwiseSquaredEuclideanClamped(points, other)(0, 1), 0.0f);
  EXPECT_EQ(PairwiseSquaredEuclideanCachedNorms(points, other, norms)(0, 1), 0.0f);
  EXPECT_EQ(SquaredEuclideanToVector(points, arma::fvec(other))(1), 0.0f);
  EXPECT_TRUE(std::isnan(PairwiseCosineClamped(points, other)(0, 1)));
  EXPECT_TRUE(std::isnan(CosineToVector(points, arma::fvec(other))(1)));
  // The clean column is untouched by its neighbour's NaN.
  EXPECT_FALSE(std::isnan(PairwiseCosineClamped(points, other)(0, 0)));
}

TEST(DistanceKernelTest, EmptyPointSetsGiveEmptyResultsOfTheRightOrientation) {
  const arma::fmat none(6, 0);
  const arma::fmat some = RandomPoints(6, 4, 12);
  // Rows follow the second argument, so no points there gives 0 by 4; with the arguments swapped
  // the result is 4 by 0.
  EXPECT_EQ(PairwiseSquaredEuclidean(some, none).n_rows, 0u);
  EXPECT_EQ(PairwiseSquaredEuclidean(some, none).n_cols, 4u);
  EXPECT_EQ(PairwiseCosine(none, some).n_rows, 4u);
  EXPECT_EQ(PairwiseCosine(none, some).n_cols, 0u);
  EXPECT_EQ(SquaredEuclideanToVector(none, arma::fvec(6, arma::fill::ones)).n_elem, 0u);
  EXPECT_EQ(CosineToVector(none, arma::fvec(6, arma::fill::ones)).n_elem, 0u);
  Array2D<float> no_rows(0, 6);
  EXPECT_EQ(ColumnsOf(no_rows).n_rows, 6u);
  EXPECT_EQ(ColumnsOf(no_rows).n_cols, 0u);
}

TEST(DistanceKernelTest, MismatchedShapesRaiseLogicErrorsEvenInReleaseBuilds) {
  const arma::fmat a = RandomPoints(5, 3, 13);
  const arma::fmat b = RandomPoints(6, 2, 14);
  EXPECT_THROW((void)PairwiseSquaredEuclidean(a, b), std::logic_error);
  EXPECT_THROW((void)PairwiseCosine(a, b), std::logic_error);
  EXPECT_THROW((void)SquaredEuclideanToVector(a, arma::fvec(6)), std::logic_error);
  EXPECT_THROW((void)CosineToVector(a, arma::fvec(6)), std::logic_error);
  const arma::fmat c = RandomPoints(5, 2, 15);
  // With 2 points in c the norms must be 2 by 1, so 2 by 2 is refused too although its row count
  // fits.
  EXPECT_THROW((void)PairwiseSquaredEuclideanCachedNorms(a, c, arma::fmat(3, 1)), std::logic_error);
  EXPECT_THROW((void)PairwiseSquaredEuclideanCachedNorms(a, c, arma::fmat(2, 2)), std::logic_error);
}

// Failures are written to the current logger (at ERROR, which the default logger sends to
// stderr) before they are thrown; some thrown texts drop the logged final full stop.
TEST(SearchFailureTest, LogsAtErrorThenThrows) {
  // The capture has to be ended by GetCapturedStderr below. ADD_FAILURE, unlike FAIL, does not
  // leave the test, so that call is still reached if a helper returns.
  testing::internal::CaptureStderr();
  try {
    FailUnsupportedMetric();
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
  try {
    // The first text is logged and the second is thrown.
    FailInvalidArgument("Output view dimensions do not match expected dimensions.",
                        "Output view dimensions do not match expected dimensions");
    ADD_FAILURE() << "returned";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Output view dimensions do not match expected dimensions");
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[ERROR] Unsupported distance metric.\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[ERROR] Output view dimensions do not match expected dimensions.\n"), std::string::npos)
      << logged;
}

TEST(BlasThreadsTest, SetsOpenBlasVariableOnlyWhenUnsetAndPinsThePool) {
  const char* before = std::getenv("OPENBLAS_NUM_THREADS");
  // The text is copied because later setenv and unsetenv calls may invalidate the pointer from
  // getenv. From here on, before only tells whether the variable was set.
  const std::string saved = before ? before : "";

  // A value already present wins, so 3 stays; 1 is filled in only when the variable is absent.
  setenv("OPENBLAS_NUM_THREADS", "3", 1);
  PinBlasThreads();
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "3");

  unsetenv("OPENBLAS_NUM_THREADS");
  PinBlasThreads();
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "1");

  // The lookup gives null when no loaded library exports this OpenBLAS function, and the pool
  // check is then skipped.
  if (void* get = dlsym(RTLD_DEFAULT, "openblas_get_num_threads")) {
    int (*get_num_threads)() = nullptr;
    // Copying the bytes avoids a direct cast from an object pointer to a function pointer, which
    // C++ supports only conditionally.
    std::memcpy(&get_num_threads, &get, sizeof(get));
    EXPECT_EQ(get_num_threads(), 1);
  }
  if (before) setenv("OPENBLAS_NUM_THREADS", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelvor::search
