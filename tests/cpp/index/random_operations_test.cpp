// Random sequences of index operations checked against a plain in-memory model: upserts of new
// and existing identifiers (repeats within a batch, duplicate vectors, with and without
// contents and metadata), deletions, trainings the index may refuse, gets, listings and full
// probe queries under simple filters, for every index type on the memory and RocksDB stores.
// At full probe a query must return exactly the brute force over the model's items, ranked by
// the distance the index type reports (exact for untrained and IVFFLAT indexes, to the decoded
// vector for IVFSQ and IVFPQ, to the item's list centroid for plain IVF). Vectors are small
// integers, so equal vectors and equal distances are common.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/metadata_filter.h"
#include "index/training_plan.h"
#include "index_test_support.h"
#include "query_test_support.h"
#include "search/assign_codes.h"
#include "search/scalar_quantizer.h"

namespace zelvor {
namespace {

using testing::HandTrain;
using testing::OracleDistances;

struct ModelItem {
  std::vector<float> vector;
  std::vector<uint8_t> contents;
  std::string metadata;
  // The metadata parsed, as filters see it (no metadata reads as an empty document).
  nlohmann::json document() const {
    return metadata.empty() ? nlohmann::json::object() : nlohmann::json::parse(metadata);
  }
};

struct Scenario {
  std::string name;
  IndexType type;
  DistanceMetric metric;
  size_t dim;
  bool rocksdb;
  bool hand_trained;  // trained before the first upsert; otherwise untrained throughout
};

std::unique_ptr<IndexConfig> ConfigOf(const Scenario& s) {
  switch (s.type) {
    case IndexType::IVF:
      return std::make_unique<IndexIVF>(0, s.metric);
    case IndexType::IVFPQ:
      return std::make_unique<IndexIVFPQ>(0, s.dim == 1 ? 1 : 2, 4, s.metric);
    case IndexType::IVFSQ:
      return std::make_unique<IndexIVFSQ>(0, 8, s.metric);
    case IndexType::IVFFLAT:
      break;
  }
  return std::make_unique<IndexIVFFlat>(0, s.metric);
}

constexpr size_t kLists = 4;
constexpr size_t kIdPool = 24;
const char* kFilters[] = {
    "",
    R"({"c": "red"})",
    R"({"n": {"$gte": 2}})",
    R"({"c": {"$ne": "blue"}})",
    R"({"n": {"$exists": false}})",
};

class RandomOperations {
 public:
  RandomOperations(const Scenario& s, uint32_t seed) : scenario_(s), rng_(seed) {
    if (s.rocksdb) {
      directory_.emplace();
      client_ = testing::MakeClient(testing::RocksDBLocation(directory_->str()), testing::QueryTestThreads());
    } else {
      client_ = testing::MakeClient(testing::MemoryLocation(), testing::QueryTestThreads());
    }
    std::unique_ptr<IndexConfig> config = ConfigOf(s);
    index_ = client_->CreateIndex(name_, testing::TestKey(), config.get(), std::nullopt, &testing::QuietLogger());
    if (s.hand_trained) {
      Array2D<float> training(200, s.dim);
      for (size_t i = 0; i < training.size(); ++i) training.data[i] = Coordinate();
      quantizers_ = HandTrain(*index_, training, kLists);
      trained_ = true;
    }
  }

  // `n` items outside the identifiers the steps pick, enough to train.
  void UpsertBulk(size_t n) {
    std::vector<std::string> ids;
    Array2D<float> vectors(n, scenario_.dim);
    std::vector<std::string> metadata;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back("bulk" + std::to_string(i));
      const std::vector<float> v = RandomVector();
      std::copy(v.begin(), v.end(), vectors.row(i));
      metadata.push_back(RandomMetadata());
      model_[ids.back()] = ModelItem{v, {}, metadata.back()};
    }
    index_->Upsert(ids, vectors, {}, metadata);
    positions_ += n;
  }

  void Run(size_t steps) {
    for (size_t step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t pick = rng_() % 21;
      if (pick == 20) {
        Reopen();
      } else if (pick < 7) {
        Upsert();
      } else if (pick < 9) {
        Delete();
      } else if (pick < 10) {
        const uint32_t choice = rng_() % 3;
        Train(choice == 0 ? 8 : choice == 1 ? 16 : model_.size() / 2 + 1);  // the last: too many lists
      } else if (pick < 12) {
        Get();
      } else if (pick < 13) {
        List();
      } else {
        Query();
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Refused, or returned without training while fewer than the minimum are stored: the index
  // stays as it was. Otherwise every item is re-ingested under the new quantizers.
  void Train(uint64_t n_lists) {
    TrainingConfig training;
    training.max_iters = 8;
    training.n_lists = n_lists;
    const testing::Failure failure = testing::FailureOf([&] { index_->TrainIndex(training); });
    const bool once_only = scenario_.type == IndexType::IVF || scenario_.type == IndexType::IVFPQ;
    if (trained_ && once_only) {
      EXPECT_EQ(failure.kind, "runtime_error") << failure.text;
    } else if (model_.size() < kMinimumTrainingItems) {
      EXPECT_EQ(failure.kind, "none") << failure.text;
    } else if (training.n_lists > model_.size() / 2) {
      EXPECT_EQ(failure.kind, "invalid_argument") << failure.text;
    } else {
      ASSERT_EQ(failure.kind, "none") << failure.text;
      TookTraining();
    }
    EXPECT_EQ(index_->IsTrained(), trained_);
  }

 private:
  float Coordinate() { return static_cast<float>(static_cast<int>(rng_() % 7) - 3); }
  std::string RandomId() { return "id" + std::to_string(rng_() % kIdPool); }

  std::string RandomMetadata() {
    switch (rng_() % 4) {
      case 0:
        return "";
      case 1:
        return nlohmann::json{{"c", rng_() % 2 == 0 ? "red" : "blue"}}.dump();
      default:
        return nlohmann::json{{"c", rng_() % 2 == 0 ? "red" : "blue"}, {"n", static_cast<int>(rng_() % 4)}}.dump();
    }
  }

  std::vector<float> RandomVector() {
    if (!model_.empty() && rng_() % 4 == 0) {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(rng_() % model_.size()));
      return it->second.vector;
    }
    std::vector<float> v(scenario_.dim);
    for (float& x : v) x = Coordinate();
    return v;
  }

  uint32_t ListOf(const std::vector<float>& v) {
    Array2D<float> row(1, scenario_.dim);
    std::copy(v.begin(), v.end(), row.data);
    return search::AssignCodes(row, quantizers_.coarse, scenario_.metric).data[0];
  }

  void Upsert() {
    const size_t n = 1 + rng_() % 5;
    std::vector<std::string> ids;
    Array2D<float> vectors(n, scenario_.dim);
    const bool with_contents = rng_() % 2 == 0;
    const bool with_metadata = rng_() % 3 != 0;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> metadata;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(RandomId());
      const std::vector<float> v = RandomVector();
      std::copy(v.begin(), v.end(), vectors.row(i));
      if (with_contents) contents.push_back(std::vector<uint8_t>(rng_() % 3, static_cast<uint8_t>(rng_())));
      if (with_metadata) metadata.push_back(RandomMetadata());
    }
    std::map<std::string, ModelItem> last;
    for (size_t i = 0; i < n; ++i) {
      last[ids[i]] = ModelItem{std::vector<float>(vectors.row(i), vectors.row(i) + scenario_.dim),
                               with_contents ? contents[i] : std::vector<uint8_t>{},
                               with_metadata ? metadata[i] : std::string{}};
    }
    index_->Upsert(ids, vectors, contents, metadata);
    positions_ += last.size();
    for (auto& [id, item] : last) {
      if (scenario_.type == IndexType::IVF && trained_) ivf_lists_[id].insert(ListOf(item.vector));
      model_[id] = std::move(item);
    }
  }

  // A new object of the stored index (memory stores keep nothing to open).
  void Reopen() {
    if (!scenario_.rocksdb) return;
    index_.reset();
    index_ = client_->LoadIndex(name_, testing::TestKey(), &testing::QuietLogger());
  }

  void Delete() {
    std::vector<std::string> ids;
    const size_t n = 1 + rng_() % 3;
    for (size_t i = 0; i < n; ++i) ids.push_back(RandomId());
    index_->Delete(ids);
    for (const std::string& id : ids) model_.erase(id);
  }

  // A retrained IVFSQ index trains on, and keeps, the vectors its old codes decode to.
  void TookTraining() {
    if (trained_ && scenario_.type == IndexType::IVFSQ) {
      for (auto& [id, item] : model_) item.vector = DecodedSQ(item.vector);
    }
    trained_ = true;
    {
      const QuantizerScope scope = EncryptedIndexTestPeer::Acquire(*index_);
      const QuantizerSet& set = *EncryptedIndexTestPeer::Quantizers(*index_);
      quantizers_ = QuantizerSet();
      for (const search::Codebook& c : set.coarse) quantizers_.coarse.push_back({c.k, c.centroids.Clone()});
      for (const search::Codebook& c : set.pq) quantizers_.pq.push_back({c.k, c.centroids.Clone()});
      quantizers_.sq = set.sq;
    }
    ivf_lists_.clear();
    for (const auto& [id, item] : model_) ivf_lists_[id] = {ListOf(item.vector)};
    positions_ = model_.size();
  }

  std::vector<float> DecodedSQ(const std::vector<float>& v) {
    const search::ScalarQuantizer& sq = quantizers_.sq.front();
    Array2D<float> row(1, v.size());
    std::copy(v.begin(), v.end(), row.data);
    Array2D<uint8_t> codes(1, v.size());
    search::EncodeSQ<uint8_t>(row, sq, {codes.data, 1, v.size()});
    const Array2D<float> decoded = search::DecodeSQ<uint8_t>({codes.data, 1, v.size()}, sq);
    return std::vector<float>(decoded.data, decoded.data + v.size());
  }

  void Get() {
    std::vector<std::string> ids;
    const size_t n = 1 + rng_() % 4;
    for (size_t i = 0; i < n; ++i) ids.push_back(RandomId());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::vector<ItemResult> got = index_->Get(ids, {});
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
      if (model_.count(id) != 0) expected.push_back(id);
    }
    std::vector<std::string> got_ids;
    for (const ItemResult& item : got) got_ids.push_back(item.id);
    ASSERT_EQ(got_ids, expected);
    for (const ItemResult& item : got) {
      const ModelItem& want = model_.at(item.id);
      EXPECT_EQ(item.contents, want.contents) << item.id;
      EXPECT_EQ(item.metadata, want.metadata) << item.id;
      ExpectStoredVector(item.id, item.vector, want.vector);
    }
  }

  void ExpectStoredVector(const std::string& id, const std::vector<float>& got, const std::vector<float>& want) {
    const IndexType kind = trained_ ? scenario_.type : IndexType::IVFFLAT;
    if (kind == IndexType::IVF) {
      EXPECT_TRUE(got.empty()) << id;
      return;
    }
    ASSERT_EQ(got.size(), want.size()) << id;
    if (kind == IndexType::IVFFLAT) {
      EXPECT_EQ(got, want) << id;
    } else if (kind == IndexType::IVFSQ) {
      for (size_t d = 0; d < want.size(); ++d) {
        EXPECT_NEAR(got[d], want[d], quantizers_.sq.front().scale[d] + 1e-4) << id;
      }
    } else {
      EXPECT_EQ(got, DecodedPQ(want)) << id;
    }
  }

  // The codewords the product quantizer gives `v`, one per sub-space, end to end.
  std::vector<float> DecodedPQ(const std::vector<float>& v) {
    const std::vector<search::Codebook>& pq = quantizers_.pq;
    Array2D<float> row(1, v.size());
    std::copy(v.begin(), v.end(), row.data);
    Array2D<unsigned int> codes(1, pq.size());
    if (scenario_.metric == DistanceMetric::Cosine) {
      search::EncodePQCosine(row, pq, {codes.data, 1, pq.size()});
    } else {
      search::EncodePQ(row, pq, {codes.data, 1, pq.size()});
    }
    std::vector<float> decoded;
    for (size_t s = 0; s < pq.size(); ++s) {
      const float* codeword = pq[s].centroids.row(codes.data[s]);
      decoded.insert(decoded.end(), codeword, codeword + pq[s].centroids.cols);
    }
    return decoded;
  }

  void List() {
    std::vector<std::string> listed = index_->ListIDs();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected;
    for (const auto& [id, item] : model_) expected.push_back(id);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(index_->GetNumVectors(), positions_);
  }

  void Query() {
    if (!trained_ && positions_ == 0) return;  // no dimension yet
    const size_t n_queries = 1 + rng_() % 2;
    Array2D<float> queries(n_queries, scenario_.dim);
    for (size_t i = 0; i < queries.size(); ++i) queries.data[i] = Coordinate() + 0.25f;
    QueryParams params;
    const uint64_t k_choices[] = {0, 1, 3, model_.size() + 3};
    params.top_k = k_choices[rng_() % 4];
    params.n_probes = index_->GetIndexConfig()->n_lists();
    params.filters = kFilters[rng_() % std::size(kFilters)];
    params.include = {0, 1};
    const QueryResults results = index_->Query(queries, params);
    ASSERT_EQ(results.n_queries, n_queries);
    ASSERT_EQ(results.ids.size(), n_queries);

    std::vector<std::string> ids;
    std::vector<bool> accepted;
    Array2D<float> vectors(model_.size(), scenario_.dim);
    const nlohmann::json filter = params.filters.empty() ? nlohmann::json() : filter::ParseFilters(params.filters);
    for (const auto& [id, item] : model_) {
      std::copy(item.vector.begin(), item.vector.end(), vectors.row(ids.size()));
      ids.push_back(id);
      accepted.push_back(params.filters.empty() || filter::MatchesFilter(filter, item.document()));
    }
    for (size_t q = 0; q < n_queries; ++q) {
      SCOPED_TRACE("k " + std::to_string(params.top_k) + " filter " + params.filters);
      if (trained_ && scenario_.type == IndexType::IVF && !params.filters.empty()) {
        ExpectIvfFilteredTopK(results, q, queries.row(q), accepted, ids, params.top_k);
      } else {
        testing::ExpectExactTopK(results, q, Oracle(vectors, ids, queries.row(q)), accepted, ids, params.top_k);
      }
      ASSERT_EQ(results.metadata[q].size(), results.ids[q].size());
      for (size_t r = 0; r < results.ids[q].size(); ++r) {
        const auto found = model_.find(results.ids[q][r]);
        if (found != model_.end()) {
          EXPECT_EQ(results.metadata[q][r], found->second.metadata);
        }
      }
    }
  }

  // A filtered plain IVF query skips the lists whose summaries cannot match, and the earlier
  // lists of an item upserted again were summarised with its earlier metadata: the item ranks
  // by the nearest of its lists the pre-filter keeps, which this model does not follow. Each
  // result must still be an accepted item at the distance of one of its lists, best first.
  void ExpectIvfFilteredTopK(const QueryResults& results, size_t q, const float* query,
                             const std::vector<bool>& accepted, const std::vector<std::string>& ids, size_t top_k) {
    const std::vector<double> to_centroids = OracleDistances(*index_->GetIndexConfig(), false, quantizers_,
                                                             quantizers_.coarse.front().centroids, query);
    const size_t matching = static_cast<size_t>(std::count(accepted.begin(), accepted.end(), true));
    ASSERT_EQ(results.ids[q].size(), std::min(matching, top_k));
    std::set<std::string> seen;
    for (size_t r = 0; r < results.ids[q].size(); ++r) {
      const std::string& id = results.ids[q][r];
      const auto at = std::find(ids.begin(), ids.end(), id);
      ASSERT_NE(at, ids.end()) << id;
      EXPECT_TRUE(accepted[static_cast<size_t>(at - ids.begin())]) << id;
      EXPECT_TRUE(seen.insert(id).second) << id << " twice";
      const float reported = results.distances[q][r];
      EXPECT_TRUE(std::any_of(ivf_lists_.at(id).begin(), ivf_lists_.at(id).end(), [&](uint32_t list) {
        return std::abs(to_centroids[list] - reported) <= 1e-3 * std::max(1.0, to_centroids[list]);
      })) << id << " at " << reported;
      if (r > 0) {
        EXPECT_LE(results.distances[q][r - 1], reported);
      }
    }
  }

  // The distance the index ranks each model item by. A plain IVF item upserted again keeps
  // its earlier positions, and the nearest of its lists ranks first.
  std::vector<double> Oracle(const Array2D<float>& vectors, const std::vector<std::string>& ids, const float* query) {
    const IndexConfig& config = *index_->GetIndexConfig();
    if (!(trained_ && scenario_.type == IndexType::IVF)) {
      return OracleDistances(config, trained_, quantizers_, vectors, query);
    }
    const std::vector<double> to_centroids =
        OracleDistances(config, false, quantizers_, quantizers_.coarse.front().centroids, query);
    std::vector<double> distances;
    for (const std::string& id : ids) {
      double best = INFINITY;
      for (uint32_t list : ivf_lists_.at(id)) best = std::min(best, to_centroids[list]);
      distances.push_back(best);
    }
    return distances;
  }

  Scenario scenario_;
  std::mt19937 rng_;
  std::optional<testing::ScratchDirectory> directory_;
  std::unique_ptr<Client> client_;
  std::string name_ = testing::UniqueIndexName("random_ops");
  std::unique_ptr<EncryptedIndex> index_;
  QuantizerSet quantizers_;
  bool trained_ = false;
  std::map<std::string, ModelItem> model_;
  std::map<std::string, std::set<uint32_t>> ivf_lists_;
  uint64_t positions_ = 0;
};

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> scenarios;
  const std::pair<IndexType, std::string> types[] = {
      {IndexType::IVFFLAT, "IVFFLAT"}, {IndexType::IVF, "IVF"}, {IndexType::IVFSQ, "IVFSQ"},
      {IndexType::IVFPQ, "IVFPQ"}};
  const std::pair<DistanceMetric, std::string> metrics[] = {{DistanceMetric::Euclidean, "Euclidean"},
                                                            {DistanceMetric::SquaredEuclidean, "Squared"},
                                                            {DistanceMetric::Cosine, "Cosine"}};
  size_t m = 0;
  for (const auto& [type, type_name] : types) {
    for (bool trained : {false, true}) {
      for (bool rocksdb : {false, true}) {
        for (size_t dim : {size_t{1}, size_t{4}}) {
          const auto& [metric, metric_name] = metrics[m++ % std::size(metrics)];
          scenarios.push_back({type_name + (trained ? "Trained" : "Untrained") + (rocksdb ? "RocksDB" : "Memory") +
                                   "Dim" + std::to_string(dim) + metric_name,
                               type, metric, dim, rocksdb, trained});
        }
      }
    }
  }
  return scenarios;
}

class RandomOperationsTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RandomOperationsTest, EveryStepAgreesWithTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomOperations(GetParam(), seed).Run(60);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndStore, RandomOperationsTest, ::testing::ValuesIn(AllScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Enough items to train for real, so trainings (and the retrainings IVFFLAT and IVFSQ allow)
// happen between the steps; one store and dimension per type, as filling the index dominates.
class RandomTrainingTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RandomTrainingTest, TrainingBetweenStepsAgreesWithTheModel) {
  RandomOperations operations(GetParam(), 4);
  operations.UpsertBulk(kMinimumTrainingItems);
  operations.Run(6);
  operations.Train(8);
  operations.Run(10);
  operations.Train(16);
  operations.Run(8);
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, RandomTrainingTest,
    ::testing::Values(Scenario{"IVFFLAT", IndexType::IVFFLAT, DistanceMetric::Euclidean, 4, false, false},
                      Scenario{"IVF", IndexType::IVF, DistanceMetric::SquaredEuclidean, 4, false, false},
                      Scenario{"IVFSQ", IndexType::IVFSQ, DistanceMetric::Cosine, 4, false, false},
                      Scenario{"IVFPQ", IndexType::IVFPQ, DistanceMetric::Euclidean, 4, false, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvor
