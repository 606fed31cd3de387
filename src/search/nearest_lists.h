// Picking a query's nearest lists from its distances to a set of candidate lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvor::search {

// Fills `order` with the indexes of the `count` smallest of `distances[0 .. n)`, nearest
// first (count <= n). Candidates are ordered by distance, then by index: among equal
// distances, at the boundary and within the selection, the earlier candidate comes first.
//
// NaN sorts after every number (a NaN inside the comparison would break the order), so a
// query whose distances are all NaN still gets `count` lists.
void SelectNearest(const float* distances, size_t n, size_t count, std::vector<uint32_t>& order);

}  // namespace zelvor::search
