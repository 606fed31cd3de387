// An index written by one process and read by another. The parent writes an index into a
// RocksDB folder and closes it (RocksDB lets one process at a time open a folder); a copy of
// this binary, running only the child test below, loads the index and writes a description of
// everything a caller can read from it into a file; the parent compares that with the same
// description made by the object that wrote the index. After DeleteIndex the child's load
// fails and the folder holds no key at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "index/client.h"
#include "index/encrypted_index.h"
#include "index_test_support.h"
#include "query_test_support.h"
#include "support/child_process.h"

namespace zelvor {
namespace {

using testing::ClusteredItems;
using testing::FailureOf;
using testing::MakeClient;
using testing::QueryItems;
using testing::QuietLogger;
using testing::RawKeys;
using testing::RocksDBLocation;
using testing::ScratchDirectory;
using testing::TestKey;

constexpr const char* kChildFolder = "ZELVOR_INDEX_CHILD_FOLDER";
constexpr const char* kChildOutput = "ZELVOR_INDEX_CHILD_OUTPUT";
constexpr const char* kChildSeed = "ZELVOR_INDEX_CHILD_SEED";
constexpr const char* kIndexName = "written-elsewhere";
constexpr size_t kDimension = 8;
constexpr size_t kItems = 10000;      // the fewest items training accepts
constexpr size_t kLateItems = 40;     // upserted after training, through the trained path
constexpr size_t kQueries = 12;

// Filters over the metadata ClusteredItems draws; each matches a good share of the items.
const char* const kFilters[] = {
    R"({"color": "red"})",
    R"({"$and": [{"size": {"$gte": 5}}, {"info.city": {"$in": ["rome", "oslo"]}}]})",
    R"({"$or": [{"tags": "a"}, {"flag": true}]})",
};

// The items of `seed`, the same in the parent and in the child; other seeds give the same
// identifiers with other vectors, metadata and contents.
const QueryItems& Items(uint32_t seed) {
  static std::map<uint32_t, QueryItems> made;
  auto found = made.find(seed);
  if (found == made.end()) found = made.emplace(seed, ClusteredItems(kItems + kLateItems, kDimension, 16, seed)).first;
  return found->second;
}

std::vector<uint8_t> Contents(size_t i, uint32_t seed) {
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(seed), 0xff};
}

// An exact, locale-free text of a float: equal texts mean equal bits (but for NaN payloads).
std::string Exact(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%a", static_cast<double>(value));
  return text;
}

std::string ConfigText(const IndexConfig& config) {
  std::ostringstream text;
  text << "config: type " << static_cast<int>(config.index_type) << " dimension " << config.dimension << " metric "
       << static_cast<int>(config.metric) << " n_lists " << config.n_lists() << " pq_dim " << config.pq_dim()
       << " pq_bits " << config.pq_bits() << " sq_bits " << config.sq_bits() << " model '"
       << config.embedding_model.value_or("<none>") << "'";
  return text.str();
}

// One line per query: every result's identifier, distance and metadata, best first.
void DescribeQueries(EncryptedIndex& index, uint32_t seed, const std::string& label, const std::string& filters,
                     std::vector<std::string>& lines) {
  QueryParams params;
  params.top_k = 5;
  params.n_probes = 4;
  params.include = {0, 1};
  params.filters = filters;
  const QueryResults results = index.Query(testing::QueriesNear(Items(seed).vectors, kQueries, seed + 1), params);
  for (size_t q = 0; q < results.ids.size(); ++q) {
    std::ostringstream line;
    line << label << " " << q << ":";
    for (size_t r = 0; r < results.ids[q].size(); ++r) {
      line << " " << results.ids[q][r] << " " << Exact(results.distances[q][r]);
      if (r < results.metadata[q].size()) line << " " << results.metadata[q][r];
    }
    lines.push_back(line.str());
  }
}

// Everything a caller reads from the index: flag, configuration, counts, every identifier,
// query results with and without filters (near the items of `seed`), and stored items in full.
std::vector<std::string> Describe(EncryptedIndex& index, uint32_t seed) {
  std::vector<std::string> lines = {std::string("trained: ") + (index.IsTrained() ? "yes" : "no"),
                                    ConfigText(*index.GetIndexConfig()),
                                    "positions: " + std::to_string(index.GetNumVectors())};
  std::vector<std::string> ids = index.ListIDs();
  std::sort(ids.begin(), ids.end());
  lines.push_back("ids: " + std::to_string(ids.size()));
  for (std::string& id : ids) lines.push_back(id.insert(0, "id "));
  DescribeQueries(index, seed, "query", "", lines);
  for (const char* filter : kFilters) DescribeQueries(index, seed, std::string("filtered ") + filter, filter, lines);
  std::vector<std::string> sample;
  for (size_t i = 1; i < kItems + kLateItems; i += 97) sample.push_back(Items(seed).ids[i]);
  for (const ItemResult& item : index.Get(sample, {})) {
    std::ostringstream line;
    line << "item " << item.id << " " << item.metadata << " contents";
    for (uint8_t byte : item.contents) line << " " << static_cast<int>(byte);
    line << " vector";
    for (float value : item.vector) line << " " << Exact(value);
    lines.push_back(line.str());
  }
  return lines;
}

// Runs only inside the processes the tests below start.
TEST(IndexChildProcessTest, DescribesTheIndexItLoads) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as a child of the separate-process tests";
  std::ofstream out(std::getenv(kChildOutput));
  auto client = MakeClient(RocksDBLocation(folder), testing::QueryTestThreads());
  std::unique_ptr<EncryptedIndex> index;
  const testing::Failure failure = FailureOf([&] { index = client->LoadIndex(kIndexName, TestKey(), &QuietLogger()); });
  if (index == nullptr) {
    out << "load failed: " << failure.kind << ": " << failure.text << '\n';
    return;
  }
  for (const std::string& line : Describe(*index, static_cast<uint32_t>(std::stoul(std::getenv(kChildSeed))))) {
    out << line << '\n';
  }
}

// The child's description of the index in `folder`, line by line.
std::vector<std::string> DescribeInChild(const ScratchDirectory& folder, uint32_t seed) {
  const std::string output = folder.str() + "/child-description.txt";
  const pid_t child = test_support::StartTestInChild(
      "IndexChildProcessTest.DescribesTheIndexItLoads",
      {std::string(kChildFolder) + "=" + folder.str(), std::string(kChildOutput) + "=" + output,
       std::string(kChildSeed) + "=" + std::to_string(seed)});
  EXPECT_GT(child, 0) << "the child could not be started";
  if (child <= 0) return {};
  EXPECT_EQ(test_support::WaitForChild(child), "");
  std::vector<std::string> lines;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(output.c_str());
  return lines;
}

// Names the first line that differs rather than printing thousands of equal ones.
void ExpectSameLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  EXPECT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
    if (expected[i] != actual[i]) {
      ADD_FAILURE() << "line " << i << " differs\n  writer: " << expected[i] << "\n  loader: " << actual[i];
      return;
    }
  }
}

Array2D<float> Rows(const Array2D<float>& all, size_t first, size_t count) {
  std::vector<float> values(all.row(first), all.row(first) + count * all.cols);
  return Array2D<float>(values, all.cols);
}

void Upsert(EncryptedIndex& index, uint32_t seed, size_t first, size_t count) {
  const QueryItems& items = Items(seed);
  std::vector<std::string> ids(items.ids.begin() + first, items.ids.begin() + first + count);
  std::vector<std::string> metadata(items.texts.begin() + first, items.texts.begin() + first + count);
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = first; i < first + count; ++i) contents.push_back(Contents(i, seed));
  Array2D<float> vectors = Rows(items.vectors, first, count);
  index.Upsert(ids, vectors, contents, metadata);
}

// Creates the index in `folder` with the items of `seed`, trains it, upserts more through the
// trained path and deletes two items; the client stays open for the caller's further writes.
std::unique_ptr<EncryptedIndex> WriteIndex(Client& client, IndexConfig& config, uint32_t seed) {
  auto index = client.CreateIndex(kIndexName, TestKey(), &config, std::nullopt, &QuietLogger());
  Upsert(*index, seed, 0, kItems);
  TrainingConfig training;
  training.max_iters = 10;
  training.n_lists = 16;
  index->TrainIndex(training);
  EXPECT_TRUE(index->IsTrained());
  Upsert(*index, seed, kItems, kLateItems);
  index->Delete({Items(seed).ids[1], Items(seed).ids[kItems + 1]});
  return index;
}

// The writer's description, after checking that no query of it came back empty (equal empty
// answers would prove little).
std::vector<std::string> DescribeWritten(EncryptedIndex& index, uint32_t seed) {
  std::vector<std::string> lines = Describe(index, seed);
  for (const std::string& line : lines) {
    if (line.rfind("query", 0) == 0 || line.rfind("filtered", 0) == 0) {
      EXPECT_NE(line.back(), ':') << "a query found nothing: " << line;
    }
  }
  return lines;
}

struct TypeCase {
  const char* label;
  std::shared_ptr<IndexConfig> config;
};

void PrintTo(const TypeCase& c, std::ostream* out) { *out << c.label; }

class SeparateProcessTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SeparateProcessTest, ANewProcessReadsWhatThisOneWroteAndNothingAfterDeleteIndex) {
  constexpr uint32_t kSeed = 29;
  ScratchDirectory folder;
  std::vector<std::string> written;
  {
    auto client = MakeClient(RocksDBLocation(folder.str()), testing::QueryTestThreads());
    written = DescribeWritten(*WriteIndex(*client, *GetParam().config, kSeed), kSeed);
  }
  ExpectSameLines(written, DescribeInChild(folder, kSeed));

  {
    auto client = MakeClient(RocksDBLocation(folder.str()), testing::QueryTestThreads());
    client->LoadIndex(kIndexName, TestKey(), &QuietLogger())->DeleteIndex();
  }
  EXPECT_EQ(DescribeInChild(folder, kSeed), (std::vector<std::string>{"load failed: runtime_error: Exception in LoadConfigItem: Config item not found"}));
  for (const auto& [role, keys] : RawKeys(folder.str())) {
    EXPECT_TRUE(keys.empty()) << "the " << role << " store keeps " << keys.size() << " keys";
  }
}

// The stored forms that differ most: full vectors and PQ codes (training itself is checked for
// every type in one process; each case here costs a training of the fewest items it accepts).
std::vector<TypeCase> TypeCases() {
  return {{"IVFFLAT", std::make_shared<IndexIVFFlat>(kDimension, DistanceMetric::Cosine)},
          {"IVFPQ", std::make_shared<IndexIVFPQ>(kDimension, 4, 8)}};
}

INSTANTIATE_TEST_SUITE_P(Types, SeparateProcessTest, ::testing::ValuesIn(TypeCases()),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.label); });

// One name and one key in two folders, written side by side by one process (whose quantizer
// cache then holds both), are two indexes: each answers with its own items, here and in a new
// process.
TEST(SeparateProcessFoldersTest, SameNameAndKeyInTwoFoldersAreIndependent) {
  constexpr uint32_t kSeeds[2] = {31, 37};
  ScratchDirectory folders[2];
  std::vector<std::string> written[2];
  {
    std::unique_ptr<Client> clients[2];
    std::unique_ptr<EncryptedIndex> indexes[2];
    IndexIVFFlat config(kDimension);
    for (int f = 0; f < 2; ++f) {
      clients[f] = MakeClient(RocksDBLocation(folders[f].str()), testing::QueryTestThreads());
      indexes[f] = WriteIndex(*clients[f], config, kSeeds[f]);
    }
    for (int f = 0; f < 2; ++f) written[f] = DescribeWritten(*indexes[f], kSeeds[f]);
  }
  EXPECT_NE(written[0], written[1]);
  for (int f = 0; f < 2; ++f) ExpectSameLines(written[f], DescribeInChild(folders[f], kSeeds[f]));
}

}  // namespace
}  // namespace zelvor
