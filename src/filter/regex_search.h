// "$regex" searches: ECMAScript patterns (case-sensitive, no flags) searched anywhere in a
// string, each pattern compiled once per evaluation call.
//
// Guard against long strings: libstdc++'s default std::regex executor backtracks by recursion,
// one or more stack frames per character it consumes, and overflows an 8 MiB stack on a
// ~30 000-character subject (fewer with nested groups). Patterns are therefore compiled in
// libstdc++'s polynomial mode, which runs the same ECMAScript automaton breadth-first: its
// recursion is bounded by the pattern, not by the subject, so a string of any length gives a
// result. Whether a match exists does not depend on the executor. That mode cannot run
// back-references, so a pattern with them falls back to the backtracking executor, which is
// only given strings of at most kMaxBacktrackingSubjectBytes; a longer one is refused with
// std::invalid_argument.
//
// Thread safety: a RegexCache belongs to one evaluation call; it is not shared across threads.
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
  bool backtracking_ = false;  // has back-references: runs the recursive executor
};

// The patterns of one evaluation call, each compiled on first use.
class RegexCache {
 public:
  const CompiledPattern& Compile(const std::string& pattern);

 private:
  std::map<std::string, CompiledPattern> compiled_;
};

}  // namespace zelvor::filter
