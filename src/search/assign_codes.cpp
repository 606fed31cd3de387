#include "search/assign_codes.h"

#include <omp.h>

#include <algorithm>
#include <string>

#include "core/parallel_errors.h"
#include "search/column_matrix.h"
#include "search/distance.h"
#include "search/distance_blocks.h"
#include "search/failures.h"
#include "search/metric_family.h"
#include "search/nearest.h"
#include "search/subvectors.h"

namespace zelvor::search {

namespace {

// Vectors per work item when k is small; larger k shrinks the block (DistanceBlockRows).
constexpr size_t kMostBlockRows = 1000;

size_t CheckedSubspaceWidth(const Array2D<float>& data, const std::vector<Codebook>& codebooks) {
  const size_t subspaces = codebooks.size();
  if (subspaces == 0 || data.cols % subspaces != 0) {
    FailInvalidArgument("Vector dimension must be divisible by the number of subvectors.");
  }
  return data.cols / subspaces;
}

// Reading k codewords of dsub floats needs exactly that many; anything else would read past
// the centroid storage or compare against garbage.
void CheckCodebooks(const std::vector<Codebook>& codebooks, size_t dsub) {
  for (size_t s = 0; s < codebooks.size(); ++s) {
    const Codebook& codebook = codebooks[s];
    const Array2D<float>& centroids = codebook.centroids;
    if (codebook.k >= 1 && centroids.rows == static_cast<uint64_t>(codebook.k) && centroids.cols == dsub &&
        centroids.data != nullptr) {
      continue;
    }
    FailInvalidArgument("Codebook " + std::to_string(s) + " holds " + std::to_string(centroids.rows) + " x " +
                        std::to_string(centroids.cols) + " centroids for k = " + std::to_string(codebook.k) +
                        "; expected at least one codeword of " + std::to_string(dsub) + " dimensions.");
  }
}

void CheckOutputView(const Array2D<float>& data, size_t subspaces, Array2DView<unsigned int> out) {
  if (out.rows == data.rows && out.cols == subspaces) return;
  FailInvalidArgument("Output view dimensions do not match expected dimensions.",
                      "Output view dimensions do not match expected dimensions");
}

// Codebooks first .. first + count - 1 as the distance kernels read them. The squared-Euclidean
// family reads the codewords in place. The cosine family compares unit-length codewords,
// normalised here once: normalised in every work item, each block would copy its whole
// codebook, hundreds of megabytes per thread for a coarse codebook of tens of thousands of lists.
template <MetricFamily F>
class CodewordSets {
 public:
  CodewordSets(const std::vector<Codebook>& codebooks, size_t first, size_t count)
      : codebooks_(codebooks), first_(first) {
    if constexpr (F == MetricFamily::kCosine) {
      unit_codewords_.reserve(count);
      for (size_t s = first; s < first + count; ++s) {
        unit_codewords_.push_back(UnitColumns(CodewordColumns(codebooks[s])));
      }
    }
  }

  // The distances of `vectors` to every codeword of codebook s, one column per vector.
  arma::fmat Distances(const arma::fmat& vectors, size_t s) const {
    if constexpr (F == MetricFamily::kSquaredEuclidean) {
      return PairwiseSquaredEuclidean(vectors, CodewordColumns(codebooks_[s]));
    } else {
      return PairwiseCosineFromUnitColumns(vectors, unit_codewords_[s - first_]);
    }
  }

 private:
  const std::vector<Codebook>& codebooks_;
  size_t first_;
  std::vector<arma::fmat> unit_codewords_;
};

// The sub-vectors of `count` rows from `first` as columns. A single sub-space spans whole
// rows, which are read in place; narrower sub-spaces are copied.
const arma::fmat BlockColumns(const Array2D<float>& data, size_t subspaces, size_t s, size_t dsub, size_t first,
                              size_t count) {
  if (subspaces == 1) return ColumnsOf(data.row(first), count, dsub);
  return GatherSubvectors(data, s * dsub, dsub, first, count);
}

// The shared loop body. Work items are (sub-space, block of vectors) pairs, so even a single
// sub-space (the coarse codebook) keeps every thread busy; block bounds depend on the largest
// k, not on the thread count, so neither do the codes. Each item writes its own codes only.
// Sub-spaces run a team's worth at a time, so that many product-quantizer codebooks are not
// all held normalised at once.
template <MetricFamily F>
void WriteNearestCodewords(const Array2D<float>& data, const std::vector<Codebook>& codebooks, size_t dsub,
                           Array2DView<unsigned int> out) {
  const size_t n = data.rows;
  const size_t subspaces = codebooks.size();
  size_t most_k = 0;
  for (const Codebook& codebook : codebooks) most_k = std::max(most_k, static_cast<size_t>(codebook.k));
  const size_t block = DistanceBlockRows(most_k, kMostBlockRows);
  const size_t blocks = (n + block - 1) / block;
  const size_t team = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  for (size_t first_subspace = 0; first_subspace < subspaces && blocks > 0; first_subspace += team) {
    const size_t run = std::min(team, subspaces - first_subspace);
    const CodewordSets<F> codeword_sets(codebooks, first_subspace, run);
    const int64_t items = static_cast<int64_t>(run * blocks);
    ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel for schedule(dynamic, 1) if (items > 1)
    for (int64_t item = 0; item < items; ++item) {
      errors.Run([&] {
        const size_t s = first_subspace + static_cast<size_t>(item) / blocks;
        const size_t first = static_cast<size_t>(item) % blocks * block;
        const size_t count = std::min(block, n - first);
        const arma::fmat vectors = BlockColumns(data, subspaces, s, dsub, first, count);
        const arma::fmat distances = codeword_sets.Distances(vectors, s);
        const size_t k = static_cast<size_t>(codebooks[s].k);
        for (size_t j = 0; j < count; ++j) {
          out.data[(first + j) * out.cols + s] = static_cast<unsigned int>(NearestIndex(distances.colptr(j), k));
        }
      });
    }
    errors.RethrowIfAny();
  }
}

template <MetricFamily F>
Array2D<unsigned int> AssignCodesMetric(const Array2D<float>& data, const std::vector<Codebook>& codebooks) {
  const size_t dsub = CheckedSubspaceWidth(data, codebooks);
  CheckCodebooks(codebooks, dsub);
  Array2D<unsigned int> codes(data.rows, codebooks.size());
  WriteNearestCodewords<F>(data, codebooks, dsub, codes.view());
  return codes;
}

template <MetricFamily F>
void Encode(const Array2D<float>& data, const std::vector<Codebook>& pq, Array2DView<unsigned int> out) {
  const size_t dsub = CheckedSubspaceWidth(data, pq);
  CheckOutputView(data, pq.size(), out);
  CheckCodebooks(pq, dsub);
  WriteNearestCodewords<F>(data, pq, dsub, out);
}

}  // namespace

Array2D<unsigned int> AssignCodes(const Array2D<float>& data, const std::vector<Codebook>& codebooks,
                                  DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return AssignCodesMetric<MetricFamily::kSquaredEuclidean>(data, codebooks);
    case DistanceMetric::Cosine:
      return AssignCodesMetric<MetricFamily::kCosine>(data, codebooks);
  }
  FailUnsupportedMetric();
}

void EncodePQ(const Array2D<float>& data, const std::vector<Codebook>& pq, Array2DView<unsigned int> out) {
  Encode<MetricFamily::kSquaredEuclidean>(data, pq, out);
}

void EncodePQCosine(const Array2D<float>& data, const std::vector<Codebook>& pq, Array2DView<unsigned int> out) {
  Encode<MetricFamily::kCosine>(data, pq, out);
}

}  // namespace zelvor::search
