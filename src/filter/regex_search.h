// "$regex" searches: ECMAScript patterns (case-sensitive, no flags) searched anywhere in a
// string, each pattern compiled once per evaluation call.
//
// Guard against long strings. libstdc++'s default std::regex executor backtracks by recursion,
// a stack frame or more per character it consumes, and overflows an 8 MiB stack near 30 000
// characters (sooner with nested groups); its search also restarts at every position, which is
// quadratic in the string's length. So a pattern P is searched as [\s\S]*(?:P) anchored at the
// start, in libstdc++'s polynomial mode: the same ECMAScript automaton run breadth-first, in one
// pass over the string, with recursion bounded by the pattern. Any string length gives a result
// in time linear in it. Whether a match exists is unchanged: the prefix stands for every start
// position, the group captures nothing, and ^, $, \b and lookaheads see the same neighbours.
// Polynomial mode cannot run back-references, so a pattern with them is searched as it is, by the
// backtracking executor, and only over strings of at most kMaxBacktrackingSubjectBytes; a longer
// one is refused with std::invalid_argument.
//
// Thread safety: a CompiledPattern may be searched from several threads; a RegexCache belongs to
// one evaluation call.
#pragma once

#include <cstddef>
#include <map>
#include <regex>
#include <string>

namespace zelvor::filter {

#ifndef __GLIBCXX__
#error "the $regex guard relies on libstdc++'s polynomial (breadth-first) std::regex mode"
#endif

inline constexpr size_t kMaxBacktrackingSubjectBytes = 1000;

class CompiledPattern {
 public:
  // Compiles `pattern`. One that does not compile is logged at CRITICAL and thrown as
  // std::invalid_argument "Invalid regex pattern: " + pattern + "\nError: " + the library's text.
  explicit CompiledPattern(const std::string& pattern);

  // True when the pattern occurs anywhere in `subject`. A search error is reported like a
  // compile error; a back-reference pattern over a subject beyond kMaxBacktrackingSubjectBytes
  // is logged at CRITICAL and refused with std::invalid_argument.
  [[nodiscard]] bool FoundIn(const std::string& subject) const;

 private:
  std::string pattern_;
  std::regex regex_;
  bool backtracking_ = false;  // back-references: regex_ is the pattern itself, searched as usual
};

// The patterns of one evaluation call, each compiled on first use.
class RegexCache {
 public:
  const CompiledPattern& Compile(const std::string& pattern);

 private:
  std::map<std::string, CompiledPattern> compiled_;
};

}  // namespace zelvor::filter
