/*
 * Walks the lists from the nearest centroid outwards and adds up their sizes until a target number
 * of items is reached. The target is AdaptiveItemBudget times ProbeDifficulty: the first looks at
 * list sizes and top_k, the second at centroid distances alone. Distances and list sizes are
 * matched by list id, so both must be in the same order.
 */
#include "search/adaptive_probe_count.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zelvor::search {
namespace {

// Orders list ids by ascending distance. A NaN sorts after every number, which keeps the
// comparison a strict weak order (the sort is undefined behaviour otherwise).
std::vector<uint32_t> SortIndicesByDistance(const std::vector<float>& distances) {
  std::vector<uint32_t> ids(distances.size());
  std::iota(ids.begin(), ids.end(), 0U);
  std::sort(ids.begin(), ids.end(), [&distances](uint32_t a, uint32_t b) {
    const float da = distances[a];
    const float db = distances[b];
    if (std::isnan(db)) return !std::isnan(da);
    return da < db;
  });
  return ids;
}

// 0.15 x (standard deviation / mean) of the non-empty list sizes; empty lists are ignored.
double ListSizeSkew(const std::vector<uint32_t>& list_sizes) {
  size_t non_empty = 0;
  double sum = 0.0;
  for (uint32_t size : list_sizes) {
    sum += static_cast<double>(size);
    if (size != 0) ++non_empty;
  }
  if (non_empty == 0 || sum == 0.0) return 0.0;
  const double mean = sum / static_cast<double>(non_empty);
  double squares = 0.0;
  for (uint32_t size : list_sizes) {
    if (size == 0) continue;
    const double deviation = static_cast<double>(size) - mean;
    squares += deviation * deviation;
  }
  const double variance = squares / static_cast<double>(non_empty);
  // Sizes 100 and 300 have mean 200 and deviation 100, which gives 0.15 x 0.5 = 0.075.
  return 0.15 * std::sqrt(variance) / mean;
}

}  // namespace

std::vector<float> ComputeCentroidDistances(const float* query, size_t dim, const Array2D<float>& centroids) {
  float query_norm = 0.0f;
  for (size_t k = 0; k < dim; ++k) query_norm = std::fma(query[k], query[k], query_norm);
  std::vector<float> distances(centroids.rows);
  for (uint64_t c = 0; c < centroids.rows; ++c) {
    const float* centroid = centroids.row(c);
    float dot = 0.0f;
    float centroid_norm = 0.0f;
    for (size_t k = 0; k < dim; ++k) {
      dot = std::fma(query[k], centroid[k], dot);
      centroid_norm = std::fma(centroid[k], centroid[k], centroid_norm);
    }
    // Uses |q - c|^2 = |q|^2 + |c|^2 - 2 q.c. For nearly equal vectors rounding can leave a tiny
    // negative value, which is raised to 0 before the square root.
    const float squared = std::fma(dot, -2.0f, query_norm + centroid_norm);
    distances[c] = std::sqrt(std::fmax(squared, 0.0f));
  }
  return distances;
}

double AdaptiveItemBudget(size_t top_k, const std::vector<uint32_t>& list_sizes, size_t total_items,
                          size_t n_lists, double recall_target) {
  if (n_lists == 0 || list_sizes.empty()) return 0.0;
  const double skew = ListSizeSkew(list_sizes);
  const double items_per_result = recall_target >= 0.99 ? 75.0 : 50.0;
  const double total = static_cast<double>(total_items);
  // For 100 equal lists, 10000 items, top_k 10 and a recall target of 0.9 this is 100 / 100 x 50 x
  // 10 = 500, between the floor of 20 and the cap of 5000. Uneven lists add at most 30%.
  double budget = (static_cast<double>(n_lists) / std::sqrt(total)) * items_per_result *
                  static_cast<double>(top_k) * (1.0 + std::min(skew, 0.3));
  // The cap at half the items is applied last, so it wins over the floor.
  if (budget < 2.0 * static_cast<double>(top_k)) budget = 2.0 * static_cast<double>(top_k);
  if (0.5 * total < budget) budget = 0.5 * total;
  return budget;
}

double ProbeDifficulty(const std::vector<float>& distances) {
  if (distances.size() < 2) return 1.0;
  float nearest = std::numeric_limits<float>::max();
  float second = std::numeric_limits<float>::max();
  for (float d : distances) {
    // A second centroid at exactly the nearest distance lands in `second`, so a tie gives ratio 1
    // and the factor 1.5.
    if (d < nearest) {
      second = nearest;
      nearest = d;
    } else if (d < second) {
      second = d;
    }
  }
  // Also keeps the division below away from zero.
  if (nearest < 1e-9f) return 0.5;
  const float ratio = second / nearest;
  if (ratio > 1.5f) return 0.7;
  if (ratio > 1.2f) return 1.0;
  return 1.5;
}

size_t ComputeAdaptiveNProbes(size_t top_k, const std::vector<float>& distances,
                              const std::vector<uint32_t>& list_sizes, size_t total_items, size_t n_lists,
                              double recall_target) {
  if (n_lists == 0 || list_sizes.empty()) return 1;
  const double budget = AdaptiveItemBudget(top_k, list_sizes, total_items, n_lists, recall_target);
  const double difficulty = ProbeDifficulty(distances);
  if (distances.empty()) return 1;

  const double target = budget * difficulty;
  const double overshoot_limit = 1.2 * target;
  const std::vector<uint32_t> order = SortIndicesByDistance(distances);
  uint64_t count = 0;
  uint64_t sum = 0;
  for (uint32_t id : order) {
    if (id >= list_sizes.size()) return std::max<uint64_t>(count, 1);
    // With target 100 (limit 120), 8 lists and sizes 40, 50, 100 in distance order, the sum goes
    // 40, 90, 190; the third list is refused and the result is 2.
    sum += list_sizes[id];
    // A list that would carry the sum past the limit is left out, unless it is the first.
    if (count > 0 && static_cast<double>(sum) > overshoot_limit) return count;
    ++count;
    // An empty list adds no items but still counts towards the half-of-all-lists limit. The test
    // follows the increment, so a single list, where n_lists / 2 is 0, still gives 1.
    if (static_cast<double>(sum) >= target || count >= n_lists / 2) return count;
  }
  return count;
}

}  // namespace zelvor::search
