// In-memory per-centroid metadata summaries: what one centroid's items held under one field
// path, as a numeric range and the CRC-32 hashes of the strings, booleans and arrays seen.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelvor::filter {

// Bound B of the two ranges that carry meaning beside real numbers:
//   empty range     (min +B, max -B): no number seen yet; a new summary starts with it.
//   no-number range (min -B, max +B): carried by the record of a single string or boolean
//                                     (which merging never lets widen a stored range).
// The stored format uses the no-number range as its defaults, so B is on disk: never change it.
inline constexpr double kSummaryBound = 9876543211.0;

struct CentroidFieldSummary {
  uint32_t centroid_id = 0;
  double min = kSummaryBound;
  double max = -kSummaryBound;
  // Ascending and distinct in stored and merged summaries; in encounter order in new records.
  std::vector<uint32_t> value_hashes;
  // New records only (never stored): the record of a single string or boolean, whose
  // no-number range must not widen a stored range. The range alone cannot tell: an array whose
  // numbers span exactly -B to +B has the same range.
  bool string_or_boolean = false;

  bool operator==(const CentroidFieldSummary&) const = default;
};

inline bool HasEmptyRange(const CentroidFieldSummary& s) { return s.min == kSummaryBound && s.max == -kSummaryBound; }

// Summaries of one field path, by centroid id (ascending).
using CentroidSummaries = std::map<uint32_t, CentroidFieldSummary>;

// Field path (ascending byte order) -> centroid id -> summary.
using MetadataCentroidMap = std::map<std::string, CentroidSummaries>;

// New records of one upsert: field path -> one record per occurrence of the path, in walk order
// (so one path may hold several records for the same centroid).
using SummaryRecords = std::map<std::string, std::vector<CentroidFieldSummary>>;

// The field paths met by a walk, ascending.
using FieldPathSet = std::set<std::string>;

}  // namespace zelvor::filter
