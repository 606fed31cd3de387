// Inputs and oracles for the ranker tests: candidate batches built list by list, probes that
// say which lists each query walks, and a double-precision brute force over those lists.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "search/coarse_probe_result.h"
#include "search/rank_results.h"

namespace zelvor::search::testing_support {

using zelvor_encrypted_index::RetrieveNeighborsResult;

// The item hash given to row i of probed list p.
inline uint64_t CandidateId(size_t list, size_t i) { return 1000000 * (list + 1) + i; }

// A batch whose probed list p holds lists[p], one payload row per element (each row's
// elements copied as bytes, so any element type works).
template <typename T>
RetrieveNeighborsResult BatchOf(const std::vector<std::vector<std::vector<T>>>& lists, size_t row_elements) {
  RetrieveNeighborsResult batch;
  batch.centroid_to_matching_indices.push_back(0);
  size_t rows = 0;
  for (const auto& list : lists) rows += list.size();
  batch.embeddings = Array2D<uint8_t>(rows, row_elements * sizeof(T));
  size_t row = 0;
  for (size_t p = 0; p < lists.size(); ++p) {
    for (size_t i = 0; i < lists[p].size(); ++i, ++row) {
      std::memcpy(batch.embeddings.row(row), lists[p][i].data(), row_elements * sizeof(T));
      batch.matching_ids.push_back(CandidateId(p, i));
    }
    batch.centroid_to_matching_indices.push_back(row);
  }
  batch.present.assign(rows, 1);
  return batch;
}

// A probe in which query q walks the probed lists positions[q], in that order.
inline CoarseProbeResult ProbeOf(size_t n_lists, const std::vector<std::vector<uint32_t>>& positions) {
  CoarseProbeResult probe;
  probe.n_queries = positions.size();
  for (uint32_t p = 0; p < n_lists; ++p) probe.probed_lists.push_back(p);
  const size_t width = positions.empty() ? 0 : positions[0].size();
  probe.list_positions = Array2D<uint32_t>(positions.size(), width);
  for (size_t q = 0; q < positions.size(); ++q) {
    std::copy(positions[q].begin(), positions[q].end(), probe.list_positions.row(q));
  }
  return probe;
}

inline std::vector<std::vector<float>> RandomVectors(size_t count, size_t dim, std::mt19937& rng, float spread = 1.0f) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<std::vector<float>> vectors(count, std::vector<float>(dim));
  for (auto& v : vectors) {
    for (float& x : v) x = normal(rng);
  }
  return vectors;
}

inline Array2D<float> QueriesOf(const std::vector<std::vector<float>>& vectors, size_t dim) {
  std::vector<float> values;
  for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  return Array2D<float>(values, dim);
}

// The distance each ranker reports, from the definitions in double precision.
inline double ReferenceDistance(const float* query, const float* x, size_t dim, DistanceMetric metric) {
  double dot = 0.0, qq = 0.0, xx = 0.0, squared = 0.0;
  for (size_t d = 0; d < dim; ++d) {
    dot += static_cast<double>(query[d]) * x[d];
    qq += static_cast<double>(query[d]) * query[d];
    xx += static_cast<double>(x[d]) * x[d];
    const double diff = static_cast<double>(query[d]) - x[d];
    squared += diff * diff;
  }
  switch (metric) {
    case DistanceMetric::Cosine: {
      const double w = std::sqrt(qq) * std::sqrt(xx);
      return w == 0.0 ? 1.0 : 1.0 - dot / w;
    }
    case DistanceMetric::Euclidean:
      return std::sqrt(squared);
    case DistanceMetric::SquaredEuclidean:
      return squared;
  }
  return 0.0;
}

struct ReferenceResult {
  uint64_t id;
  double distance;
};

// Every candidate of the given lists with its reference distance, nearest first.
template <typename Distance>
std::vector<ReferenceResult> BruteForce(const RetrieveNeighborsResult& batch, const std::vector<uint32_t>& positions,
                                        Distance&& distance_of_row) {
  std::vector<ReferenceResult> all;
  for (uint32_t p : positions) {
    for (uint64_t r = batch.centroid_to_matching_indices[p]; r < batch.centroid_to_matching_indices[p + 1]; ++r) {
      all.push_back({batch.matching_ids[r], distance_of_row(r)});
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const ReferenceResult& a, const ReferenceResult& b) { return a.distance < b.distance; });
  return all;
}

// Row q of `results` against the reference's first k: distances within `tolerance`, and ids
// equal except where the reference distances of the two ids tie within the tolerance.
inline void ExpectMatchesReference(const RankResults& results, size_t q, const std::vector<ReferenceResult>& reference,
                                   size_t k, double tolerance) {
  const size_t expected = std::min(k, reference.size());
  ASSERT_EQ(results.counts[q], static_cast<int32_t>(expected)) << "query " << q;
  ASSERT_EQ(results.ids[q].size(), expected);
  ASSERT_EQ(results.distances[q].size(), expected);
  for (size_t i = 0; i < expected; ++i) {
    EXPECT_NEAR(results.distances[q][i], reference[i].distance, tolerance) << "query " << q << " rank " << i;
    if (results.ids[q][i] == reference[i].id) continue;
    const auto same_id = [&](const ReferenceResult& r) { return r.id == results.ids[q][i]; };
    const auto found = std::find_if(reference.begin(), reference.end(), same_id);
    ASSERT_NE(found, reference.end()) << "query " << q << " rank " << i << ": id not among the candidates";
    EXPECT_NEAR(found->distance, reference[i].distance, tolerance) << "query " << q << " rank " << i << ": not a tie";
  }
}

// Runs `call` and returns the text of the exception of type E it throws ("" when none).
template <typename E, typename Call>
std::string ThrownText(Call&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace zelvor::search::testing_support
