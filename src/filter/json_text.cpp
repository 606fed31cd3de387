#include "filter/json_text.h"

#include <utility>
#include <vector>

namespace zelvor::filter {

using nlohmann::json;

NestingTooDeep::NestingTooDeep()
    : std::invalid_argument("nested deeper than " + std::to_string(kMaxJsonNesting) + " levels of arrays and objects") {}

json ParseJsonText(const std::string& text) {
  // The callback sees each array or object start with the number of containers around it.
  const json::parser_callback_t refuse_deep = [](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && static_cast<size_t>(depth) >= kMaxJsonNesting) throw NestingTooDeep();
    return true;
  };
  json value = json::parse(text, refuse_deep);
  // A successful parse stopped at the first NUL, if any: everything after it was never read.
  if (const size_t nul = text.find('\0'); nul != std::string::npos) {
    throw json::parse_error::create(101, nul + 1, "syntax error while parsing value - NUL byte; expected end of input",
                                    nullptr);
  }
  return value;
}

void RequireNestingWithinLimit(const json& value) {
  std::vector<std::pair<const json*, size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (depth >= kMaxJsonNesting) throw NestingTooDeep();
    for (const json& child : *current) pending.emplace_back(&child, depth + 1);
  }
}

}  // namespace zelvor::filter
