// "$regex" over long strings: a result or a clear error, never a stack overflow.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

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
  // A search that begins with ".*" and fails at the start of a line does not retry inside it, and
  // a line starts after "\r" as after "\n".
  EXPECT_TRUE(CompiledPattern(".*c").FoundIn(bs + "\nc"));
  EXPECT_TRUE(CompiledPattern("^x|.*\\sc").FoundIn(bs + "\r\nc"));
  // So does one that begins with a group that begins with ".*".
  for (const std::string pattern : {"(.*)x", "(?:.*)x", "((.*x))|^y"}) {
    EXPECT_TRUE(CompiledPattern(pattern).FoundIn(bs + "\nx")) << pattern;
    EXPECT_FALSE(CompiledPattern(pattern).FoundIn(bs + "\r" + bs)) << pattern;
  }
  EXPECT_EQ(Matches(R"({"s": {"$regex": "(.*)c"}})", documents), (std::vector<uint32_t>{1}));
}

// The searches give what the library's own std::regex_search gives, on short strings it handles,
// including the places where PCRE2's defaults differ from ECMAScript ("$" before a final newline,
// "." and "\r", "\r\n" read as one unit, "\v", octal escapes, repeated empty classes).
TEST(RegexTest, SearchesAgreeWithTheStandardSearch) {
  const std::vector<std::string> patterns = {"b+", "^a", "c$", "\\bab", "a(?=b)", "a(?!b)", "[[:upper:]]", "x|^a",
                                             "(a|ab)(c|bcd)(d*)", "", "^$", "a.c", "\\n", "(?:a|b)*c", "a{2,3}",
                                             "^(a|b)*$", "b$|^x", "(b)\\1", "[^a]", "b\\v?c", "[\\v]", ".$",
                                             "\\x41|\\u0042", "\\d\\s\\w", "\\Bb", "(?!^)b",
                                             "(?=^)a", "(?=(a+))a*b\\1", "\\0", "\\Aa|\\Q", "[]|b", "[^]c", "[[:alpha:]]]",
                                             "\\012", "[\\01]", "[]*", "[]?x", "a[]{0,1}", "[^]*b",
                                             "\\s$", "\\s[a-z]", "\\Wb", "[^a]b", "\\B", ".*\\sy", ".*?\\nb|x", "a|.*c",
                                             ".*a|.*?c", "^b|.*\\sb", "(.*)c\\1", "b.*", "[.]", "\\.",
                                             // Leading groups: a match inside a line need not imply one from the
                                             // line's start when the group may be skipped, is a lookahead, has an
                                             // alternative without ".*", or its capture is referred to.
                                             "(.*)c", "(?:.*?)b", "((.*b))c", "(.*)?c", "(.*?){2}c", "(?:.*|^a)b",
                                             "(.*c)*b", "(.*){0}b", "(.*c)?b", "(?=.*c)b", "(.*a|b)c", "((.*))b\\2",
                                             "(.*)b|(a)\\2",
                                             // Lookaheads that the library's start-of-match
                                             // optimisation misread, ruling out the starts of matches.
                                             "(?=a)a?a", "(?=a)a*a", "(?=b)\\w?b", "(?=a)c?a", "(?=(?:b|c){0})",
                                             "(?=(|a){0,0})", "(?=(?:a|c){0})b",
                                             // A "}" that closes no count is a literal, which "+" repeats.
                                             "c}+", "b{1}}+"};
  const std::vector<std::string> subjects = {"", "a", "ab", "abc", "xabcd", "ABC", "b\nc", "a\nb", " ab", "aab",
                                             "bb", "a c", "abc\n", "a\rc", "b\vc", "a\fb\tc", "AB", "1 _", "xAa", "Q",
                                             std::string("a\0b", 3), std::string("\0" "12", 3), "a\r\n", "x\r\ny", "a\r\nb",
                                             "c\r\nc", "a.c", "abcb"};
  for (const std::string& pattern : patterns) {
    const CompiledPattern compiled(pattern);
    const std::regex reference(pattern);
    for (const std::string& subject : subjects) {
      EXPECT_EQ(compiled.FoundIn(subject), std::regex_search(subject, reference))
          << "pattern " << pattern << " on " << json(subject).dump();
    }
  }
}

// The search used to prefix the pattern with [\s\S]* and run it anchored, and the library's
// lookaheads then saw the prefix's end as the start of the string.
TEST(RegexTest, AssertionsInsideLookaheadsSeeTheWholeString) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"(?!^)b", "ab", true},   {"(?!^)b", "b", false},  {"(?=^)b", "ab", false}, {"(?=^)b", "b", true},
      {"a(?=\\b)", "a b", true}, {"a(?=\\b)", "ab", false}, {"a(?=\\B)", "ab", true}, {"a(?=\\B)", "a b", false},
      {"(?=\\bb)", "ab", false}, {"(?=\\bb)", "a b", true},
      // A back-reference to a group that did not take part matches the empty string.
      {"(a)|\\1b", "bb", true},
  };
  for (const auto& [pattern, subject, found] : cases) {
    EXPECT_EQ(CompiledPattern(pattern).FoundIn(subject), found) << pattern << " on " << subject;
  }
}

// Back-references ran on the exponential engine (minutes for (a*)*\1b on 20 characters) and
// lookaheads rescanned the string from every position (38 s for (?=a*b) on 40,000): every search
// now gives a result or fails on a named limit.
TEST(RegexTest, EverySearchEndsWithAResultOrANamedLimit) {
  EXPECT_TRUE(MatchesFilter(ParseFilters(R"({"s": {"$regex": "(b)\\1$"}})"), json{{"s", std::string(100'000, 'b')}}));
  const std::string as(40'000, 'a');
  for (const std::string pattern : {"(a*)*\\1b", "(?=a*b)", "(a|a)*b", "^(a+)+$"}) {
    CaptureStderr();
    try {
      EXPECT_FALSE(CompiledPattern(pattern).FoundIn(as + "c")) << pattern;
      (void)GetCapturedStderr();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Regex pattern " + pattern +
                                           " exceeded the work limit of 20000000 steps searching a string of 40001 bytes");
      EXPECT_NE(GetCapturedStderr().find("[CRITICAL] Regex pattern " + pattern + " exceeded"), std::string::npos);
    }
  }
  EXPECT_THROW((void)CompiledPattern("(?=a*b)").FoundIn(as), std::invalid_argument);
  EXPECT_FALSE(CompiledPattern("(a*)*\\1b").FoundIn(std::string(20, 'a')));
}

TEST(RegexTest, PatternsTooDeepOrTooLongAreInvalid) {
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "(";
  deep += "a";
  for (int i = 0; i < 10'000; ++i) deep += ")";
  CaptureStderr();
  EXPECT_THROW(CompiledPattern{deep}, std::invalid_argument);
  EXPECT_THROW(CompiledPattern{std::string(kMaxRegexPatternBytes + 1, 'a')}, std::invalid_argument);
  EXPECT_NO_THROW(CompiledPattern{std::string(kMaxRegexPatternBytes, 'a')});
  // Perl-only syntax is not ECMAScript.
  for (const std::string perl : {"(?<=a)b", "a++", "a?+", "a{2}+", "(?>a)", "(?i)a", "(*ACCEPT)"}) {
    EXPECT_THROW(CompiledPattern{perl}, std::invalid_argument) << perl;
  }
  (void)GetCapturedStderr();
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
