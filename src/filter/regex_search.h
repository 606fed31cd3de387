// "$regex" searches: ECMAScript patterns (case-sensitive, no flags) searched anywhere in a
// string, each pattern compiled once per evaluation call.
//
// Engine. PCRE2's interpreter over bytes (no UTF mode, as std::regex reads a std::string), with
// the options that make it follow ECMAScript where Perl differs: "$" matches only at the very end
// (DOLLAR_ENDONLY), "\xhh" and "\uhhhh" escapes (ALT_BSUX), a back-reference to a group that has
// not matched matches the empty string (MATCH_UNSET_BACKREF), "[]" matches nothing and "[^]" any
// byte (ALLOW_EMPTY_CLASS); ".", "[]", "[^]", "\0", "\v" and escaped letters without an
// ECMAScript meaning are rewritten before compiling ("." stops at "\n" and at "\r", each alone;
// "\r\n" is no unit). A pattern must also compile as std::regex's ECMAScript grammar, so
// Perl-only syntax (lookbehind, atomic and possessive forms, inline options, verbs) stays an
// invalid pattern as it always was. That check runs after PCRE2 has accepted the pattern, whose
// nesting limit keeps the std::regex compiler's recursion shallow, and only on patterns of at most
// kMaxRegexPatternBytes (that compiler also recurses once per term).
//
// Work bound. A backtracking search can take exponential time, and PCRE2's own match limit
// counts neither the bytes a repeat scans nor the start positions it retries, so a search that
// rescans the string from every position (a lookahead such as (?=a*b)) is quadratic without ever
// reaching it. Patterns are therefore compiled with automatic callouts, and the callout meters
// the search: one unit per pattern item reached plus one per byte the match position moved since
// the last one. A search that spends more than kRegexWorkLimit units, or reaches PCRE2's match or
// heap limit, fails with std::invalid_argument naming the limit. A pattern whose every
// alternative begins with ".*", "^" or a group whose every alternative does so in turn (such as
// "(.*)x" or "(?:.*x|^y)", in a pattern without back-references) is tried only from the start of
// each line, not from each byte of a long line. PCRE2's interpreter keeps its backtracking on the heap, so no pattern or
// string recurses on the C++ stack. (The JIT is not used: with callouts in the pattern it tries
// start positions that the interpreter's required-byte check skips, which turns searches such as
// b+c over a long run of b into metered quadratic ones.)
//
// Thread safety: a CompiledPattern may be searched from several threads; a RegexCache belongs to
// one evaluation call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct pcre2_real_code_8;

namespace zelvor::filter {

// Units a single search may spend: about a quarter of a second of one core. A linear search
// spends a few units per byte, so strings of several megabytes still get a result.
inline constexpr uint64_t kRegexWorkLimit = 20'000'000;
// Backtracking memory of a single search.
inline constexpr uint32_t kRegexHeapLimitKiB = 64 * 1024;
inline constexpr size_t kMaxRegexPatternBytes = 4096;

class CompiledPattern {
 public:
  // Compiles `pattern`. One that does not compile, or is longer than kMaxRegexPatternBytes, is
  // logged at CRITICAL and thrown as std::invalid_argument "Invalid regex pattern: " + pattern +
  // "\nError: " + the reason.
  explicit CompiledPattern(const std::string& pattern);

  // True when the pattern occurs anywhere in `subject`. A search that exceeds one of the limits
  // above is logged at CRITICAL and refused with std::invalid_argument naming the limit; any
  // other search failure is reported like a compile error.
  [[nodiscard]] bool FoundIn(const std::string& subject) const;

 private:
  struct FreeCode {
    void operator()(pcre2_real_code_8* code) const;
  };

  std::string pattern_;
  std::unique_ptr<pcre2_real_code_8, FreeCode> code_;
  bool line_starts_only_ = false;
};

// The patterns of one evaluation call, each compiled on first use.
class RegexCache {
 public:
  const CompiledPattern& Compile(const std::string& pattern);

 private:
  std::map<std::string, CompiledPattern> compiled_;
};

}  // namespace zelvor::filter
