/*
 * Parses each candidate text into a document, runs the filter over the documents that parsed, and
 * turns the positions it returns back into positions in the caller's list.
 */
#include "index/metadata_matching.h"

#include <algorithm>
#include <cctype>

#include "filter/metadata_filter.h"

namespace zelvor {

namespace {

// True for empty text as well. The unsigned char parameter matters: isspace is undefined for the
// negative values a plain char can hold.
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::vector<uint32_t> MatchingMetadata(const std::vector<std::string>& texts, const nlohmann::json& filter,
                                       Logger& logger) {
  filter::FilterInputs inputs;
  inputs.documents.reserve(texts.size());
  // parsed[i] is the position in `texts` of document i.
  std::vector<uint32_t> parsed;
  parsed.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (IsBlank(texts[i])) {
      inputs.documents.emplace_back(nlohmann::json::object());
    } else {
      try {
        inputs.documents.push_back(filter::ParseJsonText(texts[i]));
      } catch (const nlohmann::json::exception&) {
        continue;
      } catch (const filter::NestingTooDeep&) {
        continue;
      }
    }
    parsed.push_back(static_cast<uint32_t>(i));
  }
  if (parsed.size() != texts.size()) {
    logger.Log(LogLevel::WARNING, std::to_string(texts.size() - parsed.size()) +
                                      " candidates have stored metadata that is not valid JSON; no filter matches them");
  }

  std::vector<uint32_t> matching = filter::FilterDocuments(inputs, filter, /*validate=*/true);
  // With three texts of which the second does not parse, parsed is [0, 2], so a match on document
  // 1 becomes position 2.
  for (uint32_t& position : matching) position = parsed[position];
  return matching;
}

}  // namespace zelvor
