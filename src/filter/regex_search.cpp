#include "filter/regex_search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/logger.h"
#include "filter/log_and_throw.h"

namespace zelvor::filter {
namespace {

static_assert(std::is_same_v<pcre2_code, pcre2_real_code_8>);

constexpr uint32_t kCompileOptions = PCRE2_AUTO_CALLOUT | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_UTF |
                                     PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;

[[noreturn]] void ThrowInvalidPattern(const std::string& pattern, const std::string& reason) {
  LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, "Invalid regex pattern: " + pattern + "\nError: " + reason);
}

std::string Pcre2Message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof(buffer));
  return length < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), length);
}

struct Pcre2Pattern {
  std::string text;
  // The pattern matches somewhere in a line only if it matches from the start of that line, as
  // every alternative of the whole pattern begins with "^" (only the start of the string), with
  // ".*" (which could have taken the bytes before) or with a group, capturing or not, whose every
  // alternative does so in turn. Starting earlier moves the start of such a group, so no pattern
  // with one may hold a back-reference (to any group: kept simple), and a group that may be
  // skipped keeps the rule only as "(.*)?" or "(.*)*": when skipped, the match from the line's
  // start takes the group once over the bytes before. PCRE2 skips the other starts itself only
  // for its own ".", which follows its newline convention.
  bool line_starts_only;
  // PCRE2's start-of-match optimisation (10.42) misreads lookaheads: it ruled out every start
  // for (?=a)a?a on "a" (taking the lookahead's "a" and the last "a" for two bytes) and for
  // (?=(?:b|c){0}) on any string. Patterns with a lookahead are searched without it.
  bool has_lookahead;
};

// Where the "}" of a count "{n}", "{n,}" or "{n,m}" beginning at `open` is; nullopt when the
// "{" begins no count and is a literal brace.
std::optional<size_t> CountEnd(const std::string& pattern, size_t open) {
  const auto number_end = [&](size_t from) {
    while (from < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[from])) != 0) ++from;
    return from;
  };
  const size_t min_end = number_end(open + 1);
  if (min_end == open + 1 || min_end >= pattern.size()) return std::nullopt;
  if (pattern[min_end] == '}') return min_end;
  if (pattern[min_end] != ',') return std::nullopt;
  const size_t max_end = number_end(min_end + 1);
  if (max_end >= pattern.size() || pattern[max_end] != '}') return std::nullopt;
  return max_end;
}

// A group that a match may skip: one quantified by "?", "*" or a count from zero.
bool MaySkip(const std::string& pattern, size_t after_group) {
  if (after_group >= pattern.size()) return false;
  if (pattern[after_group] == '?' || pattern[after_group] == '*') return true;
  if (pattern[after_group] != '{') return false;
  size_t i = after_group + 1;
  while (i < pattern.size() && pattern[i] == '0') ++i;
  return i == pattern.size() || std::isdigit(static_cast<unsigned char>(pattern[i])) == 0;
}

// The pattern as PCRE2 must read it to mean what it means in ECMAScript: "\v" is the vertical
// tab (a class of vertical spaces in PCRE2); "\0" is the NUL byte even before digits (PCRE2 reads
// \012 as octal); a backslash before a letter that ECMAScript gives no meaning stands for the
// letter itself (PCRE2 reads \A, \Q, \h, \K and others as operators). "." becomes a class
// without "\n" and "\r": the newline convention that would stop PCRE2's "." at both also reads
// "\r\n" as one unit and never starts a search at its "\n". "[]" and "[^]" go inside a group,
// as PCRE2 never matches a repeated empty class, not even zero times.
// A quantifier followed by "+" is refused: a syntax error in ECMAScript and possessive in PCRE2,
// while std::regex takes it for a second quantifier, so no engine would agree.
Pcre2Pattern ToPcre2Syntax(const std::string& pattern) {
  static constexpr std::string_view kEcmaScriptLetterEscapes = "bBcdDfnrsStuwWx";
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  bool after_quantifier = false;
  struct Group {
    bool leading;  // begins an alternative that must itself begin a line's match
    size_t body;   // where its alternatives begin in `pattern`
  };
  std::vector<Group> groups;
  bool alternative_start = true;
  bool line_starts_only = true;
  bool leading_group = false;
  bool back_reference = false;
  bool has_lookahead = false;
  size_t count_end = std::string::npos;  // the "}" of the last count met
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char escaped = pattern[++i];
      const bool letter = std::isalpha(static_cast<unsigned char>(escaped)) != 0;
      if (escaped == 'v') {
        out += "\\x0b";
      } else if (escaped == '0') {
        out += "\\x00";
      } else if (letter && kEcmaScriptLetterEscapes.find(escaped) == std::string_view::npos) {
        out += escaped;
      } else {
        out += c;
        out += escaped;
      }
      after_quantifier = false;
      back_reference = back_reference || (escaped >= '1' && escaped <= '9');
      line_starts_only = line_starts_only && !alternative_start;
      alternative_start = false;
      continue;
    }
    if (in_class) {
      // A bracket expression such as [:alpha:] holds a "]" of its own.
      if (c == '[' && i + 1 < pattern.size() && std::string_view(":=.").find(pattern[i + 1]) != std::string_view::npos) {
        const size_t close = pattern.find(std::string{pattern[i + 1], ']'}, i + 2);
        const size_t end = close == std::string::npos ? pattern.size() : close + 2;
        out.append(pattern, i, end - i);
        i = end - 1;
        continue;
      }
      in_class = c != ']';
      out += c;
      continue;
    }
    if (c == '+' && after_quantifier) ThrowInvalidPattern(pattern, "a quantifier cannot follow a quantifier");
    const bool non_capturing = c == '(' && pattern.compare(i + 1, 2, "?:") == 0;
    const bool lookaround = c == '(' && !non_capturing && pattern.compare(i + 1, 1, "?") == 0;
    const bool dot_star = c == '.' && pattern.compare(i + 1, 1, "*") == 0;
    if (alternative_start && c != '^' && !dot_star && !(c == '(' && !lookaround)) line_starts_only = false;
    has_lookahead = has_lookahead || lookaround;
    if (c == '{') count_end = CountEnd(pattern, i).value_or(count_end);
    if (c == '.') {
      out += "[^\\n\\r]";
    } else if (c == '[') {
      // "[]" matches nothing and "[^]" any byte: a "]" right after the opening ends the class.
      const bool negated = i + 1 < pattern.size() && pattern[i + 1] == '^';
      const size_t close = i + 1 + (negated ? 1 : 0);
      if (close < pattern.size() && pattern[close] == ']') {
        out += negated ? "(?:[^])" : "(?:[])";
        i = close;
      } else {
        out.append(pattern, i, close - i);
        i = close - 1;
        in_class = true;
      }
    } else if (non_capturing) {
      out += "(?:";
      i += 2;
    } else {
      out += c;
    }
    const bool opens_leading_group = c == '(' && alternative_start && !lookaround;
    if (c == '(') groups.push_back({opens_leading_group, i + 1});
    if (c == ')' && !groups.empty()) {
      const Group group = groups.back();
      groups.pop_back();
      const std::string_view body = std::string_view(pattern).substr(group.body, i - group.body);
      if (group.leading && MaySkip(pattern, i + 1) &&
          !(pattern[i + 1] != '{' && (body == ".*" || body == ".*?"))) {
        line_starts_only = false;
      }
    }
    leading_group = leading_group || opens_leading_group;
    alternative_start = opens_leading_group || (c == '|' && (groups.empty() || groups.back().leading));
    after_quantifier = c == '*' || c == '+' || c == '?' || (c == '}' && i == count_end);
  }
  return {out, line_starts_only && !alternative_start && !(leading_group && back_reference), has_lookahead};
}

struct WorkMeter {
  uint64_t spent = 0;
  PCRE2_SIZE position = 0;
};

int MeterWork(pcre2_callout_block* block, void* data) {
  WorkMeter& meter = *static_cast<WorkMeter*>(data);
  const PCRE2_SIZE at = block->current_position;
  meter.spent += 1 + (at > meter.position ? at - meter.position : meter.position - at);
  meter.position = at;
  return meter.spent > kRegexWorkLimit ? PCRE2_ERROR_CALLOUT : 0;
}

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using CompileContext = std::unique_ptr<pcre2_compile_context, Freer<pcre2_compile_context, pcre2_compile_context_free>>;
using MatchContext = std::unique_ptr<pcre2_match_context, Freer<pcre2_match_context, pcre2_match_context_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, Freer<pcre2_match_data, pcre2_match_data_free>>;

}  // namespace

void CompiledPattern::FreeCode::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

CompiledPattern::CompiledPattern(const std::string& pattern) : pattern_(pattern) {
  if (pattern.size() > kMaxRegexPatternBytes) {
    ThrowInvalidPattern(pattern, "the pattern is " + std::to_string(pattern.size()) + " bytes long; the limit is " +
                                     std::to_string(kMaxRegexPatternBytes) + " bytes");
  }
  const CompileContext context(pcre2_compile_context_create(nullptr));
  if (!context || pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF) != 0) throw std::bad_alloc();
  const Pcre2Pattern translated = ToPcre2Syntax(pattern);
  line_starts_only_ = translated.line_starts_only;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.text.data()), translated.text.size(),
                            kCompileOptions | (translated.has_lookahead ? PCRE2_NO_START_OPTIMIZE : 0), &error,
                            &offset, context.get()));
  if (!code_) ThrowInvalidPattern(pattern, Pcre2Message(error) + " at offset " + std::to_string(offset));
  try {
    (void)std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    ThrowInvalidPattern(pattern, e.what());
  }
}

bool CompiledPattern::FoundIn(const std::string& subject) const {
  const MatchContext context(pcre2_match_context_create(nullptr));
  const MatchData data(pcre2_match_data_create(1, nullptr));
  if (!context || !data) throw std::bad_alloc();
  WorkMeter meter;
  pcre2_set_callout(context.get(), MeterWork, &meter);
  pcre2_set_match_limit(context.get(), static_cast<uint32_t>(kRegexWorkLimit));
  pcre2_set_heap_limit(context.get(), kRegexHeapLimitKiB);
  const auto search_from = [&](PCRE2_SIZE start, uint32_t options) {
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                       data.get(), context.get());
  };
  int result = search_from(0, line_starts_only_ ? PCRE2_ANCHORED : 0);
  // A pattern that can only match from the start of a line is tried there and nowhere else, so a
  // long line is not rescanned from each of its bytes.
  for (size_t line_start = 0; line_starts_only_ && result == PCRE2_ERROR_NOMATCH;) {
    const size_t terminator = subject.find_first_of("\n\r", line_start);
    if (terminator == std::string::npos) break;
    line_start = terminator + 1;
    result = search_from(line_start, PCRE2_ANCHORED);
  }
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  std::string limit;
  if (result == PCRE2_ERROR_CALLOUT && meter.spent > kRegexWorkLimit) {
    limit = "the work limit of " + std::to_string(kRegexWorkLimit) + " steps";
  } else if (result == PCRE2_ERROR_MATCHLIMIT) {
    limit = "the match limit of " + std::to_string(kRegexWorkLimit) + " backtracking steps";
  } else if (result == PCRE2_ERROR_HEAPLIMIT || result == PCRE2_ERROR_NOMEMORY) {
    limit = "the memory limit of " + std::to_string(kRegexHeapLimitKiB) + " KiB";
  } else {
    ThrowInvalidPattern(pattern_, Pcre2Message(result));
  }
  LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, "Regex pattern " + pattern_ + " exceeded " + limit +
                                                             " searching a string of " +
                                                             std::to_string(subject.size()) + " bytes");
}

const CompiledPattern& RegexCache::Compile(const std::string& pattern) {
  if (auto found = compiled_.find(pattern); found != compiled_.end()) return found->second;
  return compiled_.try_emplace(pattern, pattern).first->second;
}

}  // namespace zelvor::filter
