// Exact evaluation entry points beyond the behaviour cases: validation order, direct operator
// calls, and the log level of each kind of failure.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "filter/filter_evaluation.h"
#include "filter/filter_language.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Calls the parsing and matching functions directly, covering paths that ParseFilters alone would
// not reach. Some filters are built with json::parse so that FilterDocuments receives them
// unvalidated, and its last argument then decides whether validation runs first. Other tests hand
// a single value and operand to EvaluateFieldOperator, or capture standard error around a failing
// call to tie each failure to its log level.
TEST(EvaluationTest, ValidationComesBeforeAnyDocument) {
  FilterInputs inputs = ParseMetadataStrings({R"({"a": 1, "b": 2})", R"({"a": 1, "b": {"x": 1}})"});
  const json two_entries = json::parse(R"({"a": {"$eq": 1}, "b": {"$regex": "("}})");
  EXPECT_THROW((void)FilterDocuments(inputs, two_entries, true), std::invalid_argument);
  EXPECT_THROW((void)FilterDocuments(inputs, two_entries, false), std::invalid_argument);  // the bad pattern
  // Unvalidated, two top-level fields act as a conjunction: both documents have a equal to 1, but
  // only document 0 has b equal to 2, so the result is {0}.
  EXPECT_EQ(FilterDocuments(inputs, json::parse(R"({"a": {"$eq": 1}, "b": {"$eq": 2}})"), false),
            (std::vector<uint32_t>{0}));
  EXPECT_TRUE(FilterDocuments(FilterInputs{}, ParseFilters(R"({"a": 1})"), true).empty());
}

TEST(EvaluationTest, BlankMetadataTextIsNotADocument) {
  EXPECT_THROW((void)ParseMetadataStrings({"", "  "}), std::invalid_argument);
}

TEST(EvaluationTest, OperatorsApplyToPresentValues) {
  EXPECT_TRUE(EvaluateFieldOperator("$exists", json(0), json(true)));
  // The value handed in is present by definition, so the result of $exists is just its operand:
  // true above, false here.
  EXPECT_FALSE(EvaluateFieldOperator("$exists", json("x"), json(false)));
  EXPECT_TRUE(EvaluateFieldOperator("$in", json(2), json::array({1, 2})));
  EXPECT_THROW((void)EvaluateFieldOperator("$in", json(2), json(2)), std::invalid_argument);
  EXPECT_THROW((void)EvaluateFieldOperator("$nin", json(2), json(nullptr)), std::invalid_argument);
  EXPECT_TRUE(EvaluateFieldOperator("$nin", json::array(), json::array({1})));
  EXPECT_TRUE(EvaluateFieldOperator("$type", json::array(), json("array")));
  // $type looks at the value itself and not at its elements, so an array of strings is not a
  // "string".
  EXPECT_FALSE(EvaluateFieldOperator("$type", json::array({"s"}), json("string")));
  EXPECT_THROW((void)EvaluateFieldOperator("$between", json(1), json(1)), std::invalid_argument);
  // A non-boolean operand surfaces as the JSON library's type_error, not as the invalid_argument
  // that an unknown operator gives.
  EXPECT_THROW((void)EvaluateFieldOperator("$exists", json(1), json("yes")), json::type_error);
}

// Each failure is written at the level operators read in the log: validation at ERROR,
// evaluation and metadata failures at CRITICAL, filter text that is not JSON not at all.
TEST(EvaluationTest, FailuresAreLoggedAtTheirLevel) {
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string logged;  // empty: nothing on standard error
  };
  // The same $foo appears twice: directly under a field ParseFilters refuses it at ERROR, while
  // inside $and it passes parsing and fails only in MatchesFilter, at CRITICAL.
  const std::vector<Case> cases = {
      {"filter text", [] { (void)ParseFilters("{"); }, ""},
      {"validation", [] { (void)ParseFilters(R"({"a": {"$foo": 1}})"); },
       "[ERROR] Unsupported operator: $foo for field: a\n"},
      {"metadata text", [] { (void)ParseMetadataStrings({"{"}); }, "[CRITICAL] Invalid JSON string provided: "},
      {"operator", [] { (void)MatchesFilter(ParseFilters(R"({"$and": [{"a": {"$foo": 1}}]})"), json{{"a", 1}}); },
       "[CRITICAL] Unsupported operator: $foo\n"},
      {"type name", [] { (void)MatchesFilter(ParseFilters(R"({"a": {"$type": "date"}})"), json{{"a", 1}}); },
       "[CRITICAL] Unsupported type in $type operator: date\n"},
  };
  for (const Case& c : cases) {
    // Only one capture of standard error can be open at a time, so each round closes its own
    // before the next starts.
    CaptureStderr();
    EXPECT_ANY_THROW(c.action()) << c.name;
    const std::string err = GetCapturedStderr();
    if (c.logged.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.logged), std::string::npos) << c.name << ": " << err;
    }
  }
}

}  // namespace
}  // namespace zelvor::filter
