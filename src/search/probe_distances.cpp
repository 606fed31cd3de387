#include "search/probe_distances.h"

#include "search/avx512_scan.h"
#include "search/distance.h"

namespace zelvor::search {
namespace {

// Packing reads and writes every candidate once, about what one query's products cost.
constexpr uint64_t kMinQueriesToPack = 4;

}  // namespace

ProbeDistances::ProbeDistances(const arma::fmat& candidates, ProbeDistance distance, uint64_t n_queries)
    : candidates_(candidates), distance_(distance) {
  if (n_queries < kMinQueriesToPack || !Avx512ScanAvailable() || candidates.n_rows == 0 || candidates.n_cols == 0) {
    return;
  }
  if (distance == ProbeDistance::Cosine) {
    const arma::fmat unit = UnitColumns(candidates);
    packed_.emplace(unit.memptr(), unit.n_cols, unit.n_rows);
    offsets_.ones(candidates.n_cols);
  } else {
    packed_.emplace(candidates.memptr(), candidates.n_cols, candidates.n_rows);
    offsets_ = SquaredColumnNorms(candidates);
  }
}

// Squared Euclidean: (-2 c.q + |c|^2) + |q|^2; cosine: (-c^.q^ + 1) + 0, which is 1 - c^.q^.
// The same sums and roundings as the BLAS path but for the order of the products' terms.
arma::fmat ProbeDistances::Compute(const arma::fmat& queries) const {
  if (!packed_ || queries.n_rows != candidates_.n_rows || queries.n_cols == 0) {
    return distance_ == ProbeDistance::Cosine ? PairwiseCosine(queries, candidates_)
                                              : PairwiseSquaredEuclidean(queries, candidates_);
  }
  arma::fmat distances(candidates_.n_cols, queries.n_cols);
  if (distance_ == ProbeDistance::Cosine) {
    const arma::fmat unit = UnitColumns(queries);
    const arma::fvec zeros(queries.n_cols, arma::fill::zeros);
    PairwiseAvx512(*packed_, offsets_.memptr(), unit.memptr(), zeros.memptr(), unit.n_cols, -1.0f,
                   distances.memptr());
  } else {
    const arma::fvec norms = SquaredColumnNorms(queries);
    PairwiseAvx512(*packed_, offsets_.memptr(), queries.memptr(), norms.memptr(), queries.n_cols, -2.0f,
                   distances.memptr());
  }
  return distances;
}

}  // namespace zelvor::search
