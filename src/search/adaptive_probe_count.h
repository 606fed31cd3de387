// Adaptive probe count: how many lists to probe when a query asks for 0.
//
// The choice fills an item budget that grows with the number of lists, top_k and the spread
// of the list sizes, scaled by how clearly the first query's nearest centroid stands out
// (a query sitting on a centroid needs fewer lists than one halfway between several). Only
// the first query of a batch decides; every query then probes that many lists.
//
// All functions are pure and run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array2d.h"

namespace zelvor::search {

// Euclidean distance (not squared, whatever the index metric) from `query` (dim floats) to
// every row of `centroids`, in row order. REQUIRES: centroids.cols >= dim.
std::vector<float> ComputeCentroidDistances(const float* query, size_t dim, const Array2D<float>& centroids);

// Number of lists to probe, between 1 and max(1, n_lists / 2). `distances` are the first
// query's distances from ComputeCentroidDistances, `list_sizes` the item count of each list
// by list id.
size_t ComputeAdaptiveNProbes(size_t top_k, const std::vector<float>& distances,
                              const std::vector<uint32_t>& list_sizes, size_t total_items, size_t n_lists,
                              double recall_target);

// The item budget before the difficulty factor (0.0 when n_lists is 0 or list_sizes is empty).
double AdaptiveItemBudget(size_t top_k, const std::vector<uint32_t>& list_sizes, size_t total_items,
                          size_t n_lists, double recall_target);

// The difficulty factor from the first query's centroid distances: 0.5, 0.7, 1.0 or 1.5.
double ProbeDifficulty(const std::vector<float>& distances);

}  // namespace zelvor::search
