// Runs every behaviour case under cases/*.test. A file is a list of directives, one per line:
//
//   # text                 comment (above each case: the fault it guards against)
//   documents              starts a new list of metadata texts
//   doc <text>             appends a metadata text; a bare "doc" is the empty text
//   filter <text>          starts a query with this filter text; a bare "filter" is the empty text
//   normalized <json>      ParseFilters(text) equals this JSON value
//   fields <path>...       CollectFilterFields(ParseFilters(text)) is exactly these paths
//   match <id>...          FilterDocuments over the documents gives these positions (none when
//                          bare), and the pre-filter keeps the centroid of each of them
//   error <kind> <text>    parsing the documents and the filter, then filtering, throws exactly
//   error-prefix <kind> <text>    ... a message starting with <text>
//   prefilter-error <text> the pre-filter refuses the filter with this std::invalid_argument text
//
// <kind> is invalid_argument, runtime_error or json (an exception of the JSON library). In
// expected texts "\n" stands for a newline. A missing field, a null member, an empty string and
// an empty array are spelled as JSON spells them; the empty metadata text is a bare "doc".
//
// The pre-filter check puts document i under centroid i, builds the summaries through the walk,
// the merge and the reader, offers every centroid, and requires each matching document's
// centroid to survive: the pre-filter may keep more, never less.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/metadata_filter.h"

namespace zelvor::filter {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ExpectedError {
  std::string kind;
  std::string text;
  bool prefix_only = false;
};

struct Query {
  std::string where;  // file:line of the filter directive
  std::vector<std::string> documents;
  std::string filter_text;
  std::optional<json> normalized;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::vector<uint32_t>> match;
  std::optional<ExpectedError> error;
  std::optional<std::string> prefilter_error;
};

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

ExpectedError ParseError(const std::string& rest, bool prefix_only) {
  const size_t space = rest.find(' ');
  return {rest.substr(0, space), Unescape(space == std::string::npos ? "" : rest.substr(space + 1)), prefix_only};
}

std::vector<Query> ReadCases(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Query> queries;
  std::vector<std::string> documents;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const std::string directive = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::string where = file.filename().string() + ":" + std::to_string(number);
    if (directive == "documents") {
      documents.clear();
    } else if (directive == "doc") {
      documents.push_back(rest);
    } else if (directive == "filter") {
      queries.push_back(Query{where, documents, rest, {}, {}, {}, {}, {}});
    } else if (queries.empty()) {
      ADD_FAILURE() << where << ": '" << directive << "' before any filter";
    } else if (directive == "normalized") {
      queries.back().normalized = json::parse(rest);
    } else if (directive == "fields") {
      queries.back().fields = Words(rest);
    } else if (directive == "match") {
      std::vector<uint32_t> ids;
      for (const std::string& word : Words(rest)) ids.push_back(static_cast<uint32_t>(std::stoul(word)));
      queries.back().match = ids;
    } else if (directive == "error" || directive == "error-prefix") {
      queries.back().error = ParseError(rest, directive == "error-prefix");
    } else if (directive == "prefilter-error") {
      queries.back().prefilter_error = rest;
    } else {
      ADD_FAILURE() << where << ": unknown directive '" << directive << "'";
    }
  }
  return queries;
}

std::vector<uint32_t> RunExact(const Query& query) {
  const FilterInputs inputs = ParseMetadataStrings(query.documents);
  const json filter = ParseFilters(query.filter_text);
  return FilterDocuments(inputs, filter, /*validate=*/true);
}

// Document i under centroid i, summaries built and read back the way the index front does.
std::vector<uint32_t> RunPreFilter(const Query& query) {
  const FilterInputs inputs = ParseMetadataStrings(query.documents);
  FieldPathSet keys;
  SummaryRecords records;
  for (uint32_t i = 0; i < inputs.documents.size(); ++i) {
    RetrieveKeysAndMetadataCentroidMap(inputs.documents[i], keys, i, records, "");
  }
  const std::vector<std::string> all_paths(keys.begin(), keys.end());
  const std::vector<std::vector<uint8_t>> nothing_stored(all_paths.size());
  const auto buffers = SerializeMetadataCentroidMaps(all_paths, nothing_stored, records);

  const json filter = ParseFilters(query.filter_text);
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> stored;
  for (const std::string& field : CollectFilterFields(filter)) {
    const auto found = std::find(all_paths.begin(), all_paths.end(), field);
    if (found == all_paths.end()) continue;  // nothing stored for this path
    names.push_back(field);
    stored.push_back(buffers[found - all_paths.begin()]);
  }
  std::vector<uint32_t> centroids(inputs.documents.size());
  std::iota(centroids.begin(), centroids.end(), 0u);
  return PreFilterCentroids(BuildCentroidSet(DeserializeMetadataCentroidMap(names, stored), centroids), filter, true);
}

bool KindMatches(const std::string& kind, const std::exception& e) {
  if (kind == "invalid_argument") return dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
  if (kind == "runtime_error") return dynamic_cast<const std::runtime_error*>(&e) != nullptr;
  if (kind == "json") return dynamic_cast<const json::exception*>(&e) != nullptr;
  ADD_FAILURE() << "unknown error kind " << kind;
  return false;
}

void CheckQuery(const Query& query) {
  SCOPED_TRACE(query.where + ": filter " + query.filter_text);
  if (query.normalized) {
    EXPECT_EQ(ParseFilters(query.filter_text), *query.normalized);
  }
  if (query.fields) {
    EXPECT_EQ(CollectFilterFields(ParseFilters(query.filter_text)), *query.fields);
  }
  if (query.error) {
    const ExpectedError& expected = *query.error;
    try {
      (void)RunExact(query);
      ADD_FAILURE() << "expected " << expected.kind << ": " << expected.text;
    } catch (const std::exception& e) {
      EXPECT_TRUE(KindMatches(expected.kind, e)) << "thrown: " << e.what();
      const std::string what = e.what();
      if (expected.prefix_only) {
        EXPECT_EQ(what.substr(0, expected.text.size()), expected.text);
      } else {
        EXPECT_EQ(what, expected.text);
      }
    }
  }
  if (query.match) {
    EXPECT_EQ(RunExact(query), *query.match);
    if (query.prefilter_error) {
      try {
        (void)RunPreFilter(query);
        ADD_FAILURE() << "expected the pre-filter to refuse the filter";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), *query.prefilter_error);
      }
    } else {
      const std::vector<uint32_t> kept = RunPreFilter(query);
      for (const uint32_t id : *query.match) {
        EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), id)) << "pre-filter dropped centroid " << id;
      }
    }
  }
}

std::vector<std::string> CaseFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(ZELVOR_FILTER_CASES_DIR)) {
    if (entry.path().extension() == ".test") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FilterCasesTest : public testing::TestWithParam<std::string> {};

TEST_P(FilterCasesTest, Cases) {
  const std::vector<Query> queries = ReadCases(fs::path(ZELVOR_FILTER_CASES_DIR) / GetParam());
  ASSERT_FALSE(queries.empty());
  for (const Query& query : queries) {
    try {
      CheckQuery(query);
    } catch (const std::exception& e) {
      ADD_FAILURE() << query.where << ": unexpected exception: " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FilterCasesTest, testing::ValuesIn(CaseFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return fs::path(info.param).stem().string();
                         });

}  // namespace
}  // namespace zelvor::filter
