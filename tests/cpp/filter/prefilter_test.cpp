// The centroid pre-filter against hand-made summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/centroid_prefilter.h"
#include "filter/filter_language.h"
#include "filter/value_hash.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

constexpr double B = kSummaryBound;
constexpr uint32_t kCrcParis = 0x962ccbe2, kCrcTrue = 0xfdfc4c8d;

// Normal form without top-level validation, so operands validation would refuse can be tried.
json Normalized(const std::string& text) {
  json filter = json::parse(text);
  NormalizeFilters(filter);
  return filter;
}

struct Case {
  std::string filter;
  bool may_match;
};

// Summaries for centroid 3: age spans [20, 40]; city saw "paris"; flag saw true; words saw
// strings only (empty range); f saw exactly the no-number range.
FilterInputs Centroid3() {
  MetadataCentroidMap map;
  map["age"][3] = CentroidFieldSummary{3, 20.0, 40.0, {}};
  map["city"][3] = CentroidFieldSummary{3, B, -B, {kCrcParis}};
  map["flag"][3] = CentroidFieldSummary{3, B, -B, {kCrcTrue}};
  map["words"][3] = CentroidFieldSummary{3, B, -B, {kCrcParis}};
  map["f"][3] = CentroidFieldSummary{3, -B, B, {}};
  map["other"][8] = CentroidFieldSummary{8, 0.0, 1.0, {}};  // another centroid's field
  return BuildCentroidSet(map, {3});
}

TEST(PreFilterTest, JudgesConditionsFromRangesAndHashes) {
  const std::vector<Case> cases = {
      // Numeric range [20, 40].
      {R"({"age": {"$eq": 30}})", true},
      {R"({"age": {"$gt": 39}})", true},
      {R"({"age": {"$lt": 21}})", true},
      {R"({"age": {"$gte": 40}})", true},
      {R"({"age": {"$lte": 20}})", true},
      {R"({"age": {"$gt": 40}})", false},
      {R"({"age": {"$lt": 20}})", false},
      {R"({"age": {"$eq": 50}})", false},
      {R"({"age": {"$in": [1, 50, 25.5]}})", true},
      {R"({"age": {"$in": [1, 50]}})", false},
      // Hashes.
      {R"({"city": {"$eq": "paris"}})", true},
      {R"({"city": {"$eq": "rome"}})", false},
      {R"({"city": {"$ne": "paris"}})", true},
      {R"({"city": {"$regex": "^r"}})", true},
      {R"({"city": {"$in": ["rome", "paris"]}})", true},
      {R"({"city": {"$in": ["rome"]}})", false},
      {R"({"city": {"$in": []}})", false},
      {R"({"flag": {"$in": [true]}})", true},
      {R"({"flag": {"$eq": false}})", false},
      // Strings only: numeric equality fails, comparisons with non-numbers pass.
      {R"({"words": {"$eq": 1}})", false},
      {R"({"words": {"$gt": "a"}})", true},
      // Operands summaries cannot judge.
      {R"({"city": {"$eq": null}})", true},
      {R"({"city": {"$eq": ["x"]}})", true},
      {R"({"city": {"$in": [null]}})", true},
      {R"({"city": {"$in": [["x"]]}})", true},
      {R"({"city": {"$in": [{"x": 1}]}})", true},
      {R"({"city": {"$type": "number"}})", true},
      // Exactly the no-number range: the comparisons decide.
      {R"({"f": {"$eq": 5}})", true},
      {R"({"f": {"$gt": 1e11}})", false},
      {R"({"f": {"$ne": 5}})", true},
      // A summary exists: "$exists" false still may match (other items may lack the field).
      {R"({"f": {"$exists": false}})", true},
  };
  const FilterInputs inputs = Centroid3();
  for (const Case& c : cases) {
    EXPECT_EQ(CentroidMayMatch(inputs, Normalized(c.filter), 3), c.may_match) << c.filter;
  }
}

TEST(PreFilterTest, AFieldWithoutASummaryIsJudgedAsAbsent) {
  const std::vector<Case> cases = {
      {R"({"other": {"$exists": false}})", true},
      {R"({"missing": {"$exists": false}})", true},
      {R"({"missing": {"$nin": [1]}})", true},
      {R"({"$and": [{"missing": {"$exists": false, "$nin": [1]}}]})", true},
      {R"({"$and": [{"missing": {"$nin": [1], "$type": "string"}}]})", false},
      {R"({"missing": {"$exists": true}})", false},
      {R"({"missing": {"$ne": 1}})", false},
      {R"({"missing": {"$eq": 1}})", false},
      {R"({"missing": {"$in": "not an array"}})", false},
  };
  const FilterInputs inputs = Centroid3();
  for (const Case& c : cases) {
    EXPECT_EQ(CentroidMayMatch(inputs, Normalized(c.filter), 3), c.may_match) << c.filter;
  }
}

TEST(PreFilterTest, LogicalForms) {
  const std::vector<Case> cases = {
      {R"({"$or": []})", false},
      {R"({"$and": []})", true},
      {R"({"$nor": []})", true},
      {R"({"$or": [{"age": {"$gt": 50}}, {"city": "paris"}]})", true},
      {R"({"$or": [{"age": {"$gt": 50}}, {"city": "rome"}]})", false},
      {R"({"$and": [{"age": {"$gt": 30}}, {"city": "rome"}]})", false},
      // Negations may always match: items other than the summarised ones may satisfy them.
      {R"({"$not": {"g": {"$eq": 1}}})", true},
      {R"({"$not": {"age": {"$gte": 0}}})", true},
      {R"({"$nor": [{"age": {"$gt": 0}}]})", true},
      {R"({"$and": [{"age": {"$gt": 0}}, {"$not": {"age": {"$eq": 30}}}]})", true},
      {"null", true},
      {"[]", true},
  };
  const FilterInputs inputs = Centroid3();
  for (const Case& c : cases) {
    EXPECT_EQ(CentroidMayMatch(inputs, Normalized(c.filter), 3), c.may_match) << c.filter;
  }
}

TEST(PreFilterTest, MembershipWithoutAnArrayIsRefusedWhereASummaryExists) {
  const FilterInputs inputs = Centroid3();
  for (const std::string filter : {R"({"$and": [{"city": {"$in": "paris"}}]})", R"({"$or": [{"f": {"$in": 5}}]})",
                                   R"({"$and": [{"city": {"$nin": "x"}}]})"}) {
    try {
      (void)PreFilterCentroids(inputs, ParseFilters(filter), true);
      ADD_FAILURE() << filter;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "$in/$nin requires an array");
    }
  }
}

TEST(PreFilterTest, NonObjectFiltersAreTheJsonIteratorError) {
  const FilterInputs inputs = Centroid3();
  EXPECT_THROW((void)CentroidMayMatch(inputs, json(5), 3), json::invalid_iterator);
  EXPECT_THROW((void)CentroidMayMatch(inputs, ParseFilters(R"({"$and": [5]})"), 3), json::invalid_iterator);
}

TEST(PreFilterTest, KeepsPassingCentroidsInInputOrderAndValidates) {
  MetadataCentroidMap map;
  map["g"][5] = CentroidFieldSummary{5, 0.0, 5.0, {}};
  map["g"][2] = CentroidFieldSummary{2, 1.0, 1.0, {}};
  map["g"][9] = CentroidFieldSummary{9, 0.0, 9.0, {}};
  map["g"][4] = CentroidFieldSummary{4, 7.0, 8.0, {}};
  const FilterInputs inputs = BuildCentroidSet(map, {5, 4, 2, 9, 11});
  EXPECT_EQ(PreFilterCentroids(inputs, ParseFilters(R"({"g": {"$lte": 1}})"), true), (std::vector<uint32_t>{5, 2, 9}));
  EXPECT_EQ(PreFilterCentroids(inputs, ParseFilters(R"({"g": {"$exists": false}})"), true),
            (std::vector<uint32_t>{5, 4, 2, 9, 11}));
  EXPECT_THROW((void)PreFilterCentroids(inputs, json::parse(R"({"a": 1, "b": 2})"), true), std::invalid_argument);
  EXPECT_TRUE(PreFilterCentroids(inputs, json::parse(R"({"a": 1, "b": 2})"), false).empty());
}

// A filter listing thousands of identifiers, over a field holding a distinct value per item: the
// look-up in each centroid's ascending hashes keeps exactly the centroids holding a listed value.
TEST(PreFilterTest, ManyListedStringsKeepExactlyTheCentroidsHoldingOne) {
  constexpr uint32_t kCentroids = 1024, kHashesPerCentroid = 4000, kListed = 5000;
  MetadataCentroidMap map;
  for (uint32_t c = 0; c < kCentroids; ++c) {
    CentroidFieldSummary& summary = map["doc"][c];
    summary = CentroidFieldSummary{c, B, -B, std::vector<uint32_t>(kHashesPerCentroid)};
    std::iota(summary.value_hashes.begin(), summary.value_hashes.end(), c * kHashesPerCentroid);
  }
  // One listed value is held by centroid 700.
  std::vector<uint32_t>& held = map["doc"][700].value_hashes;
  held.insert(std::upper_bound(held.begin(), held.end(), ValueHash("doc-17")), ValueHash("doc-17"));
  std::vector<uint32_t> centroids(kCentroids);
  std::iota(centroids.begin(), centroids.end(), 0u);
  const FilterInputs inputs = BuildCentroidSet(map, centroids);
  json listed = json::array();
  for (uint32_t i = 0; i < kListed; ++i) listed.push_back("doc-" + std::to_string(i));
  const json filter = ParseFilters(json{{"doc", {{"$in", listed}}}}.dump());

  const std::vector<uint32_t> kept = PreFilterCentroids(inputs, filter, true);
  // The stored hashes are 0 .. 4,095,999 (centroid c holds c * 4,000 onwards) and that of
  // "doc-17": a listed value whose hash falls in that range is held by one centroid.
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < kListed; ++i) {
    const uint32_t hash = ValueHash("doc-" + std::to_string(i));
    if (hash < kCentroids * kHashesPerCentroid) expected.push_back(hash / kHashesPerCentroid);
  }
  expected.push_back(700);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace zelvor::filter
