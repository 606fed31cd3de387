// Judging candidates on their stored metadata texts: matches by position, blank texts as {},
// and texts that are not JSON matching nothing without failing the query.
#include "index/metadata_matching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/metadata_filter.h"

namespace zelvor {
namespace {

std::vector<uint32_t> Match(const std::vector<std::string>& texts, const std::string& filter) {
  Logger logger;
  return MatchingMetadata(texts, filter::ParseFilters(filter), logger);
}

TEST(MatchingMetadata, ReturnsThePositionsOfMatchingTexts) {
  const std::vector<std::string> texts = {R"({"a": 1})", R"({"a": 2})", R"({"a": 1, "b": "x"})"};
  EXPECT_EQ(Match(texts, R"({"a": 1})"), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(Match(texts, R"({"a": {"$gt": 5}})"), (std::vector<uint32_t>{}));
}

TEST(MatchingMetadata, BlankTextsAreEmptyDocuments) {
  const std::vector<std::string> texts = {"", "  \n", R"({"f": 1})"};
  EXPECT_EQ(Match(texts, R"({"f": {"$exists": false}})"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Match(texts, R"({"f": {"$nin": [2]}})"), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(MatchingMetadata, TextsThatAreNotJsonMatchNothingAndKeepPositionsAligned) {
  // NaN is what Python's json module writes for a float NaN.
  const std::vector<std::string> texts = {R"({"v": NaN})", R"({"v": 3})", "{", R"({"v": 3})", "1e999"};
  EXPECT_EQ(Match(texts, R"({"v": {"$exists": false}})"), (std::vector<uint32_t>{}));
  EXPECT_EQ(Match(texts, R"({"$nor": [{"v": 1}]})"), (std::vector<uint32_t>{1, 3}));

  const std::string with_nul = std::string(R"({"v": 3})") + '\0' + "junk";
  const std::string too_deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<std::string> guarded = {with_nul, too_deep, R"({"v": 3})"};
  EXPECT_EQ(Match(guarded, R"({"v": 3})"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(Match(guarded, R"({"v": {"$exists": false}})"), (std::vector<uint32_t>{}));
}

TEST(MatchingMetadata, FailuresOfTheFilterItselfPassThrough) {
  EXPECT_THROW(Match({R"({"a": 1})"}, R"({"$and": [{"a": {"$between": 1}}]})"), std::invalid_argument);
}

}  // namespace
}  // namespace zelvor
