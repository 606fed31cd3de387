#include "filter/regex_search.h"

#include <stdexcept>

#include "core/logger.h"
#include "filter/log_and_throw.h"

namespace zelvor::filter {
namespace {

constexpr auto kGrammar = std::regex::ECMAScript;
constexpr auto kBreadthFirst = std::regex::ECMAScript | std::regex_constants::__polynomial;

[[noreturn]] void ThrowInvalidPattern(const std::string& pattern, const std::regex_error& error) {
  LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL,
                                     "Invalid regex pattern: " + pattern + "\nError: " + error.what());
}

}  // namespace

CompiledPattern::CompiledPattern(const std::string& pattern) : pattern_(pattern) {
  try {
    // Compiling the pattern alone checks it (a wrapped, unbalanced pattern could compile) and
    // tells whether it has back-references: polynomial mode refuses those, and only those, with
    // error_complexity.
    (void)std::regex(pattern, kBreadthFirst);
    regex_ = std::regex("[\\s\\S]*(?:" + pattern + ")", kBreadthFirst);
  } catch (const std::regex_error& breadth_first_error) {
    if (breadth_first_error.code() != std::regex_constants::error_complexity) {
      ThrowInvalidPattern(pattern, breadth_first_error);
    }
    try {
      regex_ = std::regex(pattern, kGrammar);
      backtracking_ = true;
    } catch (const std::regex_error& error) {
      ThrowInvalidPattern(pattern, error);
    }
  }
}

bool CompiledPattern::FoundIn(const std::string& subject) const {
  if (backtracking_ && subject.size() > kMaxBacktrackingSubjectBytes) {
    LogAndThrow<std::invalid_argument>(
        LogLevel::CRITICAL, "Regex pattern " + pattern_ + " uses back-references and can search strings of at most " +
                                std::to_string(kMaxBacktrackingSubjectBytes) + " bytes; the field holds " +
                                std::to_string(subject.size()) + " bytes");
  }
  try {
    return backtracking_ ? std::regex_search(subject, regex_)
                         : std::regex_search(subject, regex_, std::regex_constants::match_continuous);
  } catch (const std::regex_error& error) {
    ThrowInvalidPattern(pattern_, error);
  }
}

const CompiledPattern& RegexCache::Compile(const std::string& pattern) {
  if (auto found = compiled_.find(pattern); found != compiled_.end()) return found->second;
  return compiled_.try_emplace(pattern, pattern).first->second;
}

}  // namespace zelvor::filter
