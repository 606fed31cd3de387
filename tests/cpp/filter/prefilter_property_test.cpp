// Property: the pre-filter never drops a centroid that holds a document the exact evaluator
// accepts. Random documents are spread over centroids and their summaries are built the way
// upserts build them (walk, merge into what is stored, in several batches, read back); random
// filters use every field operator and every logical form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "filter/metadata_filter.h"
#include "filter/summary_store.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

constexpr uint32_t kCentroids = 12;

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  json Document() {
    if (Chance(0.03)) return nullptr;
    json document = json::object();
    // Rare fields leave some centroids without a summary for a path that others have.
    for (const auto& [name, share] : {std::pair{"a", 0.6}, {"b", 0.5}, {"c", 0.03}, {"a.b", 0.08}}) {
      if (Chance(share)) document[name] = Value(2);
    }
    if (Chance(0.3)) document["n"] = json{{"a", Value(1)}, {"x", Value(1)}};
    return document;
  }

  json Filter(int depth) {
    const int form = Pick(depth > 0 ? 7 : 3);
    if (form == 0) return json{{Path(), Value(1)}};  // implicit equality
    if (form <= 2) return json{{Path(), Condition(form == 2 && depth < 3)}};
    if (form == 3) return json{{"$not", Filter(depth - 1)}};
    const char* logical = form == 4 ? "$and" : form == 5 ? "$or" : "$nor";
    json items = json::array();
    for (int i = Pick(4); i > 0; --i) items.push_back(Filter(depth - 1));
    return json{{logical, items}};
  }

 private:
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T>
  const T& PickOf(const std::vector<T>& values) {
    return values[Pick(static_cast<int>(values.size()))];
  }

  json Number() {
    // Integers, fractions, negative zero, the two ends of the signed/unsigned wrap-around in the
    // JSON library's equality, and integers beyond 2^53 beside the double they round to.
    static const std::vector<json> kNumbers = {-3, -1, 0, 1, 2, 3, 5, 8, 10, 0.5, 2.5, -1.25, -0.0,
                                                json(18446744073709551615ull), json(9223372036854775808ull),
                                                json(9007199254740993ull), 9007199254740992.0,
                                                json(-9007199254740993ll)};
    return PickOf(kNumbers);
  }

  json Value(int depth) {
    static const std::vector<std::string> kStrings = {"a", "b", "paris", "rome", ""};
    switch (Pick(depth > 0 ? 7 : 5)) {
      case 0:
      case 1: return Number();
      case 2: return PickOf(kStrings);
      case 3: return Chance(0.5);
      case 4: return nullptr;
      case 5: {
        json array = json::array();
        for (int i = Pick(4); i > 0; --i) array.push_back(Value(depth - 1));
        return array;
      }
      default: return json{{"x", Value(depth - 1)}};
    }
  }

  std::string Path() {
    static const std::vector<std::string> kPaths = {"a", "b", "c", "a.b", "n", "n.a", "n.x", "zz"};
    return PickOf(kPaths);
  }

  json ItemList() {
    json items = json::array();
    for (int i = Pick(4); i > 0; --i) items.push_back(Value(1));
    return items;
  }

  std::pair<std::string, json> Operator() {
    static const std::vector<std::string> kPatterns = {"a", "^p", "e$", "r.*e", "(a)\\1", "^$"};
    static const std::vector<std::string> kTypes = {"string", "number", "boolean", "array", "object"};
    switch (Pick(11)) {
      case 0: return {"$eq", Value(1)};
      case 1: return {"$ne", Value(1)};
      case 2: return {"$gt", Chance(0.85) ? Number() : Value(1)};
      case 3: return {"$gte", Chance(0.85) ? Number() : Value(1)};
      case 4: return {"$lt", Chance(0.85) ? Number() : Value(1)};
      case 5: return {"$lte", Chance(0.85) ? Number() : Value(1)};
      case 6: return {"$exists", Chance(0.5)};
      case 7: return {"$regex", PickOf(kPatterns)};
      case 8: return {"$in", ItemList()};
      case 9: return {"$nin", ItemList()};
      default: return {"$type", PickOf(kTypes)};
    }
  }

  // Several operators per condition are only accepted below a logical operator.
  json Condition(bool several) {
    json condition = json::object();
    for (int i = several ? 1 + Pick(3) : 1; i > 0; --i) {
      auto [op, operand] = Operator();
      condition[op] = operand;
    }
    return condition;
  }

  std::mt19937 rng_;
};

TEST(PreFilterPropertyTest, NeverDropsACentroidHoldingAMatch) {
  int filters_with_matches = 0;
  int filters_that_pruned = 0;
  int filters_tried = 0;
  for (const uint32_t seed : {1u, 2u, 3u}) {
    Generator generate(seed);
    std::mt19937 rng(seed);
    FilterInputs inputs;
    std::vector<uint32_t> centroid_of;
    for (int i = 0; i < 160; ++i) {
      inputs.documents.push_back(generate.Document());
      // Centroids 10 and 11 stay empty.
      centroid_of.push_back(std::uniform_int_distribution<uint32_t>(0, kCentroids - 3)(rng));
    }
    SummaryStore store(kCentroids);
    for (size_t begin = 0; begin < inputs.documents.size(); begin += 60) {
      store.Upsert(inputs.documents, centroid_of, begin, std::min(begin + 60, inputs.documents.size()));
    }

    for (int f = 0; f < 700; ++f) {
      const std::string text = generate.Filter(3).dump();
      json filter;
      try {
        filter = ParseFilters(text);
      } catch (const std::invalid_argument&) {
        continue;  // top-level validation refused it (for instance a null operand)
      }
      ++filters_tried;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", filter " + text);
      const std::vector<uint32_t> matches = FilterDocuments(inputs, filter, true);
      const std::vector<uint32_t> kept = store.PreFilter(filter);
      for (const uint32_t position : matches) {
        ASSERT_TRUE(std::binary_search(kept.begin(), kept.end(), centroid_of[position]))
            << "document " << inputs.documents[position].dump() << " under centroid " << centroid_of[position];
      }
      filters_with_matches += matches.empty() ? 0 : 1;
      filters_that_pruned += kept.size() < kCentroids ? 1 : 0;
    }
  }
  // The property must not hold vacuously: many filters match something, many prune something.
  EXPECT_GT(filters_with_matches, filters_tried / 4);
  EXPECT_GT(filters_that_pruned, filters_tried / 4);
  EXPECT_GT(filters_tried, 1500);
}

}  // namespace
}  // namespace zelvor::filter
