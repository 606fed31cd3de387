// Filter and metadata texts: a NUL byte cannot hide trailing text, and values nested too deeply
// for the recursive walks are refused before any walk starts.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "filter/filter_evaluation.h"
#include "filter/filter_language.h"
#include "filter/json_text.h"
#include "filter/summary_walk.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string Nested(size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

std::string ThrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(TextGuardsTest, ANulByteEndsNoText) {
  using namespace std::string_literals;
  const std::string trailing = "{\"a\": 1}\0 and more"s;
  EXPECT_EQ(ThrownBy([&] { (void)ParseFilters(trailing); }),
            "Invalid JSON format for filters: [json.exception.parse_error.101] parse error at byte 9: syntax error "
            "while parsing value - NUL byte; expected end of input");
  CaptureStderr();
  EXPECT_EQ(ThrownBy([&] { (void)ParseMetadataStrings({"{}", trailing}); }),
            "Invalid JSON string provided: [json.exception.parse_error.101] parse error at byte 9: syntax error while "
            "parsing value - NUL byte; expected end of input");
  EXPECT_NE(GetCapturedStderr().find("[CRITICAL] Invalid JSON string provided: "), std::string::npos);

  // Inside a string the parser reports the unescaped control character itself.
  const std::string in_string = "{\"a\": \"x\0y\"}"s;
  EXPECT_NE(ThrownBy([&] { (void)ParseFilters(in_string); }).find("control character U+0000 (NUL) must be escaped"),
            std::string::npos);
  // An escaped NUL is an ordinary character.
  EXPECT_EQ(ParseFilters(R"({"a": "x\u0000y"})"), (json{{"a", {{"$eq", "x"s + '\0' + "y"}}}}));
}

TEST(TextGuardsTest, NestingUpToTheLimitIsAccepted) {
  EXPECT_NO_THROW((void)ParseJsonText(Nested(kMaxJsonNesting, "[", "1", "]")));
  EXPECT_THROW((void)ParseJsonText(Nested(kMaxJsonNesting + 1, "[", "1", "]")), NestingTooDeep);
  EXPECT_THROW((void)ParseJsonText(Nested(kMaxJsonNesting + 1, "{\"a\":", "{}", "}")), NestingTooDeep);
  EXPECT_NO_THROW(RequireNestingWithinLimit(json::parse(Nested(kMaxJsonNesting, "[", "", "]"))));
  EXPECT_THROW(RequireNestingWithinLimit(json::parse(Nested(kMaxJsonNesting + 1, "[", "", "]"))), NestingTooDeep);
}

// About 150 KB of nested "$not" overflowed the stack of the normalisation.
TEST(TextGuardsTest, DeepFiltersAreRefusedNotWalked) {
  const std::string filter = Nested(14'600, "{\"$not\":", "{\"a\": 1}", "}");
  CaptureStderr();
  EXPECT_EQ(ThrownBy([&] { (void)ParseFilters(filter); }),
            "The filters argument is nested deeper than 256 levels of arrays and objects.");
  EXPECT_NE(GetCapturedStderr().find("[ERROR] The filters argument is nested deeper"), std::string::npos);
  EXPECT_NO_THROW((void)ParseFilters(Nested(100, "{\"$not\":", "{\"a\": 1}", "}")));
}

// About 17,500 nested objects overflowed the stack of the summary walk; the index front parses
// metadata itself, so the walk checks the depth on its own.
TEST(TextGuardsTest, DeepMetadataIsRefusedNotWalked) {
  const std::string text = Nested(17'500, "{\"a\":", "1", "}");
  CaptureStderr();
  EXPECT_EQ(ThrownBy([&] { (void)ParseMetadataStrings({text}); }),
            "Metadata text is nested deeper than 256 levels of arrays and objects.");
  FieldPathSet keys;
  SummaryRecords records;
  const json document = json::parse(text);
  EXPECT_EQ(ThrownBy([&] { RetrieveKeysAndMetadataCentroidMap(document, keys, 0, records, ""); }),
            "Error while retrieving keys and metadata centroid map: Metadata document is nested deeper than 256 "
            "levels of arrays and objects.");
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[CRITICAL] Metadata text is nested deeper"), std::string::npos) << err;
  EXPECT_TRUE(keys.empty());
  // Arrays are walked too, and printed whole for their hash.
  const json deep_array = json::parse("{\"a\": " + Nested(17'500, "[", "", "]") + "}");
  EXPECT_THROW(RetrieveKeysAndMetadataCentroidMap(deep_array, keys, 0, records, ""), std::runtime_error);
}

}  // namespace
}  // namespace zelvor::filter
