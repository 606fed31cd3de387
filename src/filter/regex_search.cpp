#include "filter/regex_search.h"

#include <stdexcept>

#include "core/logger.h"
#include "filter/log_and_throw.h"

namespace zelvor::filter {
namespace {

[[noreturn]] void ThrowInvalidPattern(const std::string& pattern, const std::regex_error& error) {
  LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, "Invalid regex pattern: " + pattern + "\nError: " + error.what());
}

}  // namespace

CompiledPattern::CompiledPattern(const std::string& pattern) : pattern_(pattern) {
  try {
    regex_ = std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
  } catch (const std::regex_error& polynomial_error) {
    // Polynomial mode refuses back-references, and only those, with error_complexity.
    if (polynomial_error.code() != std::regex_constants::error_complexity) ThrowInvalidPattern(pattern, polynomial_error);
    try {
      regex_ = std::regex(pattern, std::regex::ECMAScript);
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
    return std::regex_search(subject, regex_);
  } catch (const std::regex_error& error) {
    ThrowInvalidPattern(pattern_, error);
  }
}

const CompiledPattern& RegexCache::Compile(const std::string& pattern) {
  if (auto found = compiled_.find(pattern); found != compiled_.end()) return found->second;
  return compiled_.try_emplace(pattern, pattern).first->second;
}

}  // namespace zelvor::filter
