// "$regex" over long strings: a result or a clear error, never a stack overflow.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "filter/filter_evaluation.h"
#include "filter/filter_language.h"
#include "filter/regex_search.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<uint32_t> Matches(const std::string& filter, const std::vector<json>& documents) {
  FilterInputs inputs;
  inputs.documents = documents;
  return FilterDocuments(inputs, ParseFilters(filter), true);
}

// A backtracking search recursed per character and overflowed the stack near 30 000 characters;
// a search restarted at every position took quadratic time on the string without a "c".
TEST(RegexTest, MillionCharacterStringsGiveAResult) {
  const std::string bs(1'000'000, 'b');
  const std::vector<json> documents = {json{{"s", bs}}, json{{"s", bs + "c"}}};
  EXPECT_EQ(Matches(R"({"s": {"$regex": "b+c"}})", documents), (std::vector<uint32_t>{1}));
}

// The searches give what the library's own std::regex_search gives, on short strings it handles.
TEST(RegexTest, SearchesAgreeWithTheStandardSearch) {
  const std::vector<std::string> patterns = {"b+", "^a", "c$", "\\bab", "a(?=b)", "a(?!b)", "[[:upper:]]", "x|^a",
                                             "(a|ab)(c|bcd)(d*)", "", "^$", "a.c", "\\n", "(?:a|b)*c", "a{2,3}",
                                             "^(a|b)*$", "b$|^x", "(b)\\1", "[^a]"};
  const std::vector<std::string> subjects = {"", "a", "ab", "abc", "xabcd", "ABC", "b\nc", "a\nb", " ab", "aab",
                                             "bb", "a c"};
  for (const std::string& pattern : patterns) {
    const CompiledPattern compiled(pattern);
    const std::regex reference(pattern);
    for (const std::string& subject : subjects) {
      EXPECT_EQ(compiled.FoundIn(subject), std::regex_search(subject, reference))
          << "pattern " << pattern << " on " << json(subject).dump();
    }
  }
}

TEST(RegexTest, BackReferencesSearchBoundedStringsOnly) {
  const std::string at_bound(kMaxBacktrackingSubjectBytes, 'b');
  EXPECT_TRUE(MatchesFilter(ParseFilters(R"({"s": {"$regex": "(b)\\1$"}})"), json{{"s", at_bound}}));
  CaptureStderr();
  try {
    (void)MatchesFilter(ParseFilters(R"({"s": {"$regex": "(b)\\1$"}})"), json{{"s", at_bound + "b"}});
    ADD_FAILURE() << "a back-reference pattern searched a string beyond the bound";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Regex pattern (b)\\1$ uses back-references and can search strings of at most 1000 bytes; the field "
                 "holds 1001 bytes");
  }
  EXPECT_NE(GetCapturedStderr().find("[CRITICAL] Regex pattern (b)\\1$ uses back-references"), std::string::npos);
}

TEST(RegexTest, InvalidPatternsAreLoggedAndThrown) {
  CaptureStderr();
  try {
    (void)EvaluateFieldOperator("$regex", json("abc"), json("a{2,1}"));
    ADD_FAILURE() << "an invalid pattern was accepted";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Invalid regex pattern: a{2,1}\nError: ", 0), 0u) << what;
    EXPECT_GT(what.size(), std::string("Invalid regex pattern: a{2,1}\nError: ").size());
    EXPECT_NE(GetCapturedStderr().find("[CRITICAL] " + what), std::string::npos);
  }
}

}  // namespace
}  // namespace zelvor::filter
