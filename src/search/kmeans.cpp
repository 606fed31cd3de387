#include "search/kmeans.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>

#include "core/parallel_errors.h"
#include "search/column_matrix.h"
#include "search/distance.h"
#include "search/distance_blocks.h"
#include "search/failures.h"
#include "search/metric_family.h"
#include "search/nearest.h"
#include "search/random_draws.h"
#include "search/subvectors.h"

namespace zelvor::search {

namespace {

// Work is split into blocks whose bounds depend only on the data's shape, never on the
// thread count, so every thread count performs exactly the same arithmetic.
constexpr size_t kSeedingBlock = 4096;             // sample points per seeding distance call
constexpr size_t kSplitSeedingElements = 1 << 18;  // sample floats worth a team per seeding pick
constexpr size_t kMaxStepBlock = 1024;             // batch vectors per iteration work item, at most
// Below this many elements a finiteness scan is cheaper than waking the team.
constexpr uint64_t kParallelScanElements = 1 << 16;

struct Sizes {
  size_t n = 0;          // training vectors
  size_t subspaces = 0;  // M
  size_t dsub = 0;       // dimensions per sub-space
  size_t k = 0;          // centroids per sub-space
  size_t batch = 0;      // vectors per iteration
  size_t sample = 0;     // seeding points per sub-space
};

Sizes CheckedSizes(const Array2D<float>& data, const KMeansParams& params) {
  const uint64_t dim = data.cols;
  if (params.n_subvectors == 0 || dim % params.n_subvectors != 0) {
    FailInvalidArgument("Vector dimension must be divisible by the number of subvectors.");
  }
  if (params.k == 0) FailInvalidArgument("Number of clusters must be at least 1.");
  if (data.rows == 0 || dim == 0) FailInvalidArgument("Training data is empty.");

  Sizes sizes;
  sizes.n = data.rows;
  sizes.subspaces = params.n_subvectors;
  sizes.dsub = dim / params.n_subvectors;
  sizes.k = params.k;
  sizes.batch = std::min<uint64_t>(sizes.n, params.batch_size == 0 ? 1024 : params.batch_size);
  // min(n, 3 * max(k, batch)), without letting 3 * max(k, batch) overflow.
  const uint64_t wanted = std::max<uint64_t>(sizes.k, sizes.batch);
  sizes.sample = wanted > sizes.n / 3 ? sizes.n : 3 * wanted;
  return sizes;
}

// A NaN or infinite coordinate would poison every distance to its centroid; refuse the data
// rather than train a codebook that silently loses a cluster.
void RefuseNonFiniteRows(const Array2D<float>& data) {
  const int64_t rows = static_cast<int64_t>(data.rows);
  const size_t dim = data.cols;
  int64_t first_bad = rows;
#pragma omp parallel for schedule(static) reduction(min : first_bad) if (data.size() >= kParallelScanElements)
  for (int64_t i = 0; i < rows; ++i) {
    const float* row = data.row(static_cast<uint64_t>(i));
    bool finite = true;
    // The comparison is false for NaN and for +-infinity.
    for (size_t d = 0; d < dim; ++d) finite &= std::fabs(row[d]) <= std::numeric_limits<float>::max();
    if (!finite && i < first_bad) first_bad = i;
  }
  if (first_bad < rows) {
    FailInvalidArgument("Training data holds a non-finite value in row " + std::to_string(first_bad) + ".");
  }
}

size_t BlockCount(size_t count, size_t block) { return (count + block - 1) / block; }

// The seeding measures every sample point against each new centroid in turn, so the
// per-point half of the distance is computed once per sub-space: squared norms in the
// squared-Euclidean family, unit-length copies in the cosine family.
template <MetricFamily F>
class SeedingPoints {
 public:
  explicit SeedingPoints(const arma::fmat& points) : points_(points) {
    if constexpr (F == MetricFamily::kSquaredEuclidean) {
      norms_ = SquaredColumnNorms(points);
    } else {
      unit_ = UnitColumns(points);
    }
  }

  // Distances from points first .. first + count - 1 to `centroid`.
  arma::fvec DistancesTo(const arma::fvec& centroid, size_t first, size_t count) const {
    const size_t dsub = points_.n_rows;
    if constexpr (F == MetricFamily::kSquaredEuclidean) {
      return SquaredEuclideanToVector(ColumnsOf(points_.colptr(first), count, dsub), centroid,
                                      VectorOf(norms_.memptr() + first, count));
    } else {
      return CosineToVectorFromUnitColumns(ColumnsOf(unit_.colptr(first), count, dsub), centroid);
    }
  }

 private:
  const arma::fmat& points_;
  arma::fvec norms_;
  arma::fmat unit_;
};

// The working state of one sub-space. `centroids` is the result's storage: k rows of dsub,
// which read as a dsub x k column-major matrix are the centroid columns the kernels take.
struct Subspace {
  Array2D<float> centroids;
  std::vector<float> counts;  // assignments so far per centroid, kept across iterations
  std::vector<float> norms;   // squared norm per centroid; squared-Euclidean family only
  // The centroids at unit length as the iteration began; cosine family only. Every block of the
  // iteration reads this one copy rather than normalising all k centroids for itself.
  arma::fmat unit_centroids;

  float* centroid(size_t c) { return centroids.row(c); }
  const arma::fmat CentroidColumns() const { return ColumnsOf(centroids); }
  // k x 1 over `norms` (empty in the cosine family).
  const arma::fmat NormColumn() const { return ColumnsOf(norms.data(), 1, norms.size()); }
};

// What every block of an iteration reads besides its batch: the norms the squared-Euclidean
// family keeps up to date anyway, or the unit-length centroids of the cosine family.
template <MetricFamily F>
void PrepareStep(Subspace& subspace) {
  if constexpr (F == MetricFamily::kCosine) subspace.unit_centroids = UnitColumns(subspace.CentroidColumns());
}

template <MetricFamily F>
arma::fmat StepDistances(const arma::fmat& batch, const Subspace& subspace) {
  if constexpr (F == MetricFamily::kSquaredEuclidean) {
    return PairwiseSquaredEuclideanCachedNorms(batch, subspace.CentroidColumns(), subspace.NormColumn());
  } else {
    return PairwiseCosineClampedFromUnitColumns(batch, subspace.unit_centroids);
  }
}

// k-means++ over the sample points of one sub-space (dsub x m, one point per column).
// `split_blocks` spreads each distance update over the team; the blocks are the same either
// way, so the picks are too.
template <MetricFamily F>
void SeedSubspace(const arma::fmat& points, uint32_t device_seed, bool split_blocks, Subspace& subspace) {
  const size_t m = points.n_cols;
  const size_t dsub = points.n_rows;
  const size_t k = subspace.centroids.rows;
  std::mt19937 generator(device_seed);
  std::uniform_int_distribution<uint64_t> uniform_point(0, m - 1);
  const auto take_point = [&](size_t c, uint64_t u) {
    std::memcpy(subspace.centroid(c), points.colptr(u), dsub * sizeof(float));
  };
  take_point(0, uniform_point(generator));

  const SeedingPoints<F> prepared(points);
  std::vector<float> weights(m, std::numeric_limits<float>::max());
  std::vector<float> cumulative(m);
  const int64_t blocks = static_cast<int64_t>(BlockCount(m, kSeedingBlock));
  for (size_t c = 1; c < k; ++c) {
    const arma::fvec previous = VectorOf(subspace.centroid(c - 1), dsub);
    ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel for schedule(static) if (split_blocks && blocks > 1)
    for (int64_t b = 0; b < blocks; ++b) {
      errors.Run([&] {
        const size_t first = static_cast<size_t>(b) * kSeedingBlock;
        const size_t count = std::min(kSeedingBlock, m - first);
        const arma::fvec distances = prepared.DistancesTo(previous, first, count);
        for (size_t j = 0; j < count; ++j) {
          float& weight = weights[first + j];
          weight = distances[j] < weight ? distances[j] : weight;
        }
      });
    }
    errors.RethrowIfAny();

    // The running sum stays sequential: its rounding decides the pick.
    float total = 0.0f;
    for (size_t j = 0; j < m; ++j) {
      total += weights[j];
      cumulative[j] = total;
    }
    uint64_t pick = 0;
    if (total <= 0.0f) {
      pick = uniform_point(generator);
    } else {
      std::uniform_real_distribution<float> uniform_mass(0.0f, total);
      const float r = uniform_mass(generator);
      pick = static_cast<uint64_t>(std::lower_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin());
      if (pick == m) pick = m - 1;
    }
    take_point(c, pick);
  }
}

// One mini-batch step, given the batch's assignments (computed against the centroids as they
// stood when the step began): each vector in batch order moves its centroid to the running
// mean of everything assigned to it so far.
template <MetricFamily F>
void UpdateSubspace(const Array2D<float>& data, const arma::uvec& batch_rows, const uint64_t* assignments,
                    size_t first_dim, Subspace& subspace) {
  const size_t dsub = subspace.centroids.cols;
  for (size_t j = 0; j < batch_rows.n_elem; ++j) {
    const uint64_t c = assignments[j];
    float& count = subspace.counts[c];
    count += 1.0f;
    const float eta = 1.0f / count;
    float* centroid = subspace.centroid(c);
    const float* x = data.row(batch_rows[j]) + first_dim;
    for (size_t d = 0; d < dsub; ++d) centroid[d] = (1.0f - eta) * centroid[d] + eta * x[d];
    if constexpr (F == MetricFamily::kSquaredEuclidean) subspace.norms[c] = SquaredNorm(centroid, dsub);
  }
}

// k-means++ seeds for every sub-space, then (squared-Euclidean family) their norms.
template <MetricFamily F>
void SeedSubspaces(const Array2D<float>& data, const Sizes& sizes, std::vector<Subspace>& state) {
  const size_t subspaces = sizes.subspaces;
  const size_t dsub = sizes.dsub;

  // Every draw is made here, on the calling thread, so that fixed draws (random_draws.h)
  // give the same training whichever thread handles a sub-space.
  const bool sampled = sizes.sample < sizes.n;
  std::vector<arma::uvec> sample_rows(subspaces);
  std::vector<uint32_t> device_seeds(subspaces);
  for (size_t s = 0; s < subspaces; ++s) {
    if (sampled) sample_rows[s] = DrawPermutation(sizes.n, sizes.sample);
    device_seeds[s] = DrawDeviceSeed();
  }

  const auto seed = [&](size_t s, bool split_blocks) {
    if (!sampled && subspaces == 1) {
      SeedSubspace<F>(ColumnsOf(data), device_seeds[s], split_blocks, state[s]);
      return;
    }
    const arma::fmat points = sampled
                                  ? GatherSubvectors(data, s * dsub, dsub, sample_rows[s].memptr(), sizes.sample)
                                  : GatherSubvectors(data, s * dsub, dsub, size_t{0}, sizes.n);
    SeedSubspace<F>(points, device_seeds[s], split_blocks, state[s]);
  };
  // With fewer sub-spaces than threads, a team per sub-space keeps every thread busy, as
  // long as each pick has enough points to pay for waking the team (k wake-ups per sub-space).
  const bool split_inside = subspaces < static_cast<size_t>(omp_get_max_threads()) &&
                            sizes.sample * dsub >= kSplitSeedingElements;
  if (split_inside) {
    for (size_t s = 0; s < subspaces; ++s) seed(s, true);
  } else {
    ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel for schedule(static)
    for (int64_t s = 0; s < static_cast<int64_t>(subspaces); ++s) errors.Run([&] { seed(static_cast<size_t>(s), false); });
    errors.RethrowIfAny();
  }

  if constexpr (F == MetricFamily::kSquaredEuclidean) {
    for (Subspace& subspace : state) {
      for (size_t c = 0; c < sizes.k; ++c) subspace.norms[c] = SquaredNorm(subspace.centroid(c), dsub);
    }
  }
}

// Exactly `iterations` mini-batch steps over all sub-spaces.
template <MetricFamily F>
void RunIterations(const Array2D<float>& data, const Sizes& sizes, uint64_t iterations, std::vector<Subspace>& state) {
  const size_t subspaces = sizes.subspaces;
  const size_t dsub = sizes.dsub;
  const size_t k = sizes.k;
  const size_t step_block = DistanceBlockRows(k, kMaxStepBlock);
  const size_t blocks = BlockCount(sizes.batch, step_block);
  const int64_t items = static_cast<int64_t>(subspaces * blocks);
  // Assignment rows of every sub-space; like all scratch of a call, freed when it returns.
  std::vector<uint64_t> assignments(subspaces * sizes.batch);
  arma::uvec batch_rows = iterations > 0 ? DrawPermutation(sizes.n, sizes.batch) : arma::uvec();
  arma::uvec next_batch_rows;
  for (uint64_t iteration = 0; iteration < iterations; ++iteration) {
    const bool draw_next = iteration + 1 < iterations;
    for (Subspace& subspace : state) PrepareStep<F>(subspace);

    // Assign every (sub-space, block of the batch) pair: the products are the bulk of the
    // work, and pairs keep every thread busy even with a single sub-space. Meanwhile the
    // calling thread draws the next batch: the draws keep their order and their thread.
    ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel if (items > 1)
    {
#pragma omp master
      if (draw_next) errors.Run([&] { next_batch_rows = DrawPermutation(sizes.n, sizes.batch); });
#pragma omp for schedule(dynamic, 1)
      for (int64_t item = 0; item < items; ++item) {
        errors.Run([&] {
          const size_t s = static_cast<size_t>(item) / blocks;
          const size_t first = static_cast<size_t>(item) % blocks * step_block;
          const size_t count = std::min(step_block, sizes.batch - first);
          const arma::fmat batch = GatherSubvectors(data, s * dsub, dsub, batch_rows.memptr() + first, count);
          const arma::fmat distances = StepDistances<F>(batch, state[s]);
          uint64_t* out = assignments.data() + s * sizes.batch + first;
          for (size_t j = 0; j < count; ++j) out[j] = NearestIndex(distances.colptr(j), k);
        });
      }
    }
    errors.RethrowIfAny();

    // The updates of one sub-space stay sequential in batch order; sub-spaces are independent.
#pragma omp parallel for schedule(static) if (subspaces > 1)
    for (int64_t s = 0; s < static_cast<int64_t>(subspaces); ++s) {
      UpdateSubspace<F>(data, batch_rows, assignments.data() + s * sizes.batch, static_cast<size_t>(s) * dsub,
                        state[static_cast<size_t>(s)]);
    }
    batch_rows = std::move(next_batch_rows);
  }
}

template <MetricFamily F>
std::vector<Codebook> TrainKMeansMetric(const Array2D<float>& data, const KMeansParams& params) {
  const Sizes sizes = CheckedSizes(data, params);
  RefuseNonFiniteRows(data);
  if (sizes.sample < sizes.k) {
    std::cerr << "Warning: Initialization sample size (" << sizes.sample
              << ") is smaller than the number of clusters (" << sizes.k
              << "). KMeans++ may fail to select enough unique centroids.\n";
  }

  std::vector<Subspace> state(sizes.subspaces);
  for (Subspace& subspace : state) {
    subspace.centroids = Array2D<float>(sizes.k, sizes.dsub);
    subspace.counts.assign(sizes.k, 0.0f);
    if constexpr (F == MetricFamily::kSquaredEuclidean) subspace.norms.assign(sizes.k, 0.0f);
  }
  SeedSubspaces<F>(data, sizes, state);
  RunIterations<F>(data, sizes, params.iterations, state);

  std::vector<Codebook> codebooks(sizes.subspaces);
  for (size_t s = 0; s < sizes.subspaces; ++s) {
    codebooks[s].k = static_cast<int32_t>(sizes.k);
    codebooks[s].centroids = std::move(state[s].centroids);
  }
  return codebooks;
}

}  // namespace

std::vector<Codebook> TrainKMeans(const Array2D<float>& data, const KMeansParams& params, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return TrainKMeansMetric<MetricFamily::kSquaredEuclidean>(data, params);
    case DistanceMetric::Cosine:
      return TrainKMeansMetric<MetricFamily::kCosine>(data, params);
  }
  FailUnsupportedMetric();
}

}  // namespace zelvor::search
