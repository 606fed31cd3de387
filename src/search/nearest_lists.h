// Picking a query's nearest lists from its distances to a set of candidate lists.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace zelvor::search {

// Fills `order` with the indexes of the `count` smallest of `distances[0 .. n)`, nearest
// first (count <= n). The selection is a partial heap sort: the first `count` candidates
// start the selection and a later one displaces the farthest selected only when strictly
// nearer, so among equal distances at the boundary the earlier candidate stays.
//
// NaN sorts after every number (a NaN inside the comparison would break the heap order), so
// a query whose distances are all NaN still gets `count` lists.
inline void SelectNearest(const float* distances, size_t n, size_t count, std::vector<uint32_t>& order) {
  order.resize(n);
  std::iota(order.begin(), order.end(), 0U);
  const auto nearer = [distances](uint32_t a, uint32_t b) {
    const float da = distances[a];
    const float db = distances[b];
    if (std::isnan(db)) return !std::isnan(da);
    return da < db;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), nearer);
  order.resize(count);
}

}  // namespace zelvor::search
