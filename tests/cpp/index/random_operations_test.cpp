// Random sequences of index operations checked against a plain in-memory model: upserts of new
// and existing identifiers (repeats within a batch, duplicate vectors, with and without
// contents and metadata), deletions, trainings the index may refuse, gets (repeated
// identifiers, any selection of fields), listings and query batches under simple filters with
// any result fields, for every index type on the memory and RocksDB stores.
// At full probe a query must return exactly the brute force over the model's items, ranked by
// the distance the index type reports (exact for untrained and IVFFLAT indexes, to the decoded
// vector for IVFSQ and IVFPQ, to the item's list centroid for plain IVF); probing fewer lists it
// must return accepted items at those distances. Vectors are small integers, so equal vectors
// and equal distances are common.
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
    case IndexType::IVFSQ:  // both code widths: 16 bits at dimension 1, 8 at the others
      return std::make_unique<IndexIVFSQ>(0, s.dim == 1 ? 16 : 8, s.metric);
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
    R"({"t": "a"})",
    R"({"o.x": {"$lt": 0.5}})",
    R"({"$or": [{"c": {"$in": ["red"]}}, {"o.y": true}]})",
    R"({"$and": [{"n": {"$nin": [0, 3]}}, {"t": {"$exists": true}}]})",
    R"({"c": {"$regex": "^bl"}})",
    R"({"$not": {"o.x": {"$gte": -1}}})",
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
    // A second object of the index takes turns with the first: each must see what the other
    // wrote, fixed (the dimension) or trained.
    if (s.rocksdb) other_ = client_->LoadIndex(name_, testing::TestKey(), &testing::QuietLogger());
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
    EncryptedIndex& index = Pick();
    const testing::Failure failure = testing::FailureOf([&] { index.TrainIndex(training); });
    const bool once_only = scenario_.type == IndexType::IVF || scenario_.type == IndexType::IVFPQ;
    if (trained_ && once_only) {
      EXPECT_EQ(failure.kind, "runtime_error") << failure.text;
    } else if (model_.size() < kMinimumTrainingItems) {
      EXPECT_EQ(failure.kind, "none") << failure.text;
    } else if (training.n_lists > model_.size() / 2) {
      EXPECT_EQ(failure.kind, "invalid_argument") << failure.text;
    } else {
      ASSERT_EQ(failure.kind, "none") << failure.text;
      TookTraining(index);
    }
    EXPECT_EQ(index.IsTrained(), trained_);
  }

 private:
  float Coordinate() { return static_cast<float>(static_cast<int>(rng_() % 7) - 3); }
  std::string RandomId() { return "id" + std::to_string(rng_() % kIdPool); }

  std::string RandomMetadata() {
    nlohmann::json document = nlohmann::json::object();
    switch (rng_() % 5) {
      case 0:
        return "";
      case 1:
        return nlohmann::json{{"c", rng_() % 2 == 0 ? "red" : "blue"}}.dump();
      case 2: {
        nlohmann::json tags = nlohmann::json::array();
        for (const char* tag : {"a", "b"}) {
          if (rng_() % 2 == 0) tags.push_back(tag);
        }
        document["t"] = tags;
        document["o"] = {{"x", (static_cast<int>(rng_() % 9) - 4) * 0.5}, {"y", rng_() % 2 == 0}};
        [[fallthrough]];
      }
      default:
        document["c"] = rng_() % 2 == 0 ? "red" : "blue";
        document["n"] = static_cast<int>(rng_() % 4);
        return document.dump();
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
    Pick().Upsert(ids, vectors, contents, metadata);
    positions_ += last.size();
    for (auto& [id, item] : last) {
      if (scenario_.type == IndexType::IVF && trained_) ivf_lists_[id].insert(ListOf(item.vector));
      model_[id] = std::move(item);
    }
  }

  // The object of this process that runs the next operation.
  EncryptedIndex& Pick() { return other_ && rng_() % 2 == 0 ? *other_ : *index_; }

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
    Pick().Delete(ids);
    for (const std::string& id : ids) model_.erase(id);
  }

  // A retrained IVFSQ index trains on, and keeps, the vectors its old codes decode to.
  void TookTraining(EncryptedIndex& trainer) {
    if (trained_ && scenario_.type == IndexType::IVFSQ) {
      for (auto& [id, item] : model_) item.vector = DecodedSQ(item.vector);
    }
    trained_ = true;
    {
      const QuantizerScope scope = EncryptedIndexTestPeer::Acquire(trainer);
      const QuantizerSet& set = *EncryptedIndexTestPeer::Quantizers(trainer);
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
    return quantizers_.sq.front().bits == 16 ? DecodedSQAs<uint16_t>(v) : DecodedSQAs<uint8_t>(v);
  }

  template <typename Code>
  std::vector<float> DecodedSQAs(const std::vector<float>& v) {
    const search::ScalarQuantizer& sq = quantizers_.sq.front();
    Array2D<float> row(1, v.size());
    std::copy(v.begin(), v.end(), row.data);
    Array2D<Code> codes(1, v.size());
    search::EncodeSQ<Code>(row, sq, {codes.data, 1, v.size()});
    const Array2D<float> decoded = search::DecodeSQ<Code>({codes.data, 1, v.size()}, sq);
    return std::vector<float>(decoded.data, decoded.data + v.size());
  }

  // Identifiers in any order, repeats included, and any selection of fields: every stored
  // one comes back in request order, once per request, when it has something selected to
  // show (a vector always counts, even a trained plain IVF index's empty one).
  void Get() {
    std::vector<std::string> ids;
    const size_t n = 1 + rng_() % 5;
    for (size_t i = 0; i < n; ++i) ids.push_back(RandomId());
    if (rng_() % 3 == 0) ids.push_back(ids.front());
    static const std::vector<ItemFields> kSelections[] = {
        {}, {ItemFields::Vector}, {ItemFields::Metadata}, {ItemFields::Contents},
        {ItemFields::Contents, ItemFields::Metadata}, {ItemFields::Metadata, ItemFields::Vector, ItemFields::Contents}};
    const std::vector<ItemFields>& fields = kSelections[rng_() % std::size(kSelections)];
    auto selected = [&](ItemFields field) {
      return fields.empty() || std::find(fields.begin(), fields.end(), field) != fields.end();
    };
    SCOPED_TRACE("get of " + std::to_string(ids.size()) + " ids, " + std::to_string(fields.size()) + " fields");
    const std::vector<ItemResult> got = Pick().Get(ids, fields);
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
      const auto found = model_.find(id);
      if (found == model_.end()) continue;
      const ModelItem& item = found->second;
      if (selected(ItemFields::Vector) || (selected(ItemFields::Metadata) && !item.metadata.empty()) ||
          (selected(ItemFields::Contents) && !item.contents.empty())) {
        expected.push_back(id);
      }
    }
    std::vector<std::string> got_ids;
    for (const ItemResult& item : got) got_ids.push_back(item.id);
    ASSERT_EQ(got_ids, expected);
    for (const ItemResult& item : got) {
      const ModelItem& want = model_.at(item.id);
      EXPECT_EQ(item.contents, selected(ItemFields::Contents) ? want.contents : std::vector<uint8_t>{}) << item.id;
      EXPECT_EQ(item.metadata, selected(ItemFields::Metadata) ? want.metadata : std::string{}) << item.id;
      if (selected(ItemFields::Vector)) {
        ExpectStoredVector(item.id, item.vector, want.vector);
      } else {
        EXPECT_TRUE(item.vector.empty()) << item.id;
      }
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
    EncryptedIndex& index = Pick();
    std::vector<std::string> listed = index.ListIDs();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected;
    for (const auto& [id, item] : model_) expected.push_back(id);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(index.GetNumVectors(), positions_);
  }

  // A batch of up to six queries (a row repeated, zero vectors), any top_k and result fields.
  // At full probe (n_probes of n_lists or more, which is capped) the results are the brute
  // force over the model; a trained index probing fewer lists (0: the adaptive count, greedy
  // or not) must still return accepted items at their own distances, best first, each once.
  void Query() {
    if (!trained_ && positions_ == 0) return;  // no dimension yet
    const size_t n_queries = 1 + rng_() % 6;
    Array2D<float> queries(n_queries, scenario_.dim);
    for (size_t q = 0; q < n_queries; ++q) {
      const uint32_t shape = rng_() % 8;
      for (size_t d = 0; d < scenario_.dim; ++d) {
        queries.row(q)[d] = shape == 0 && q > 0 ? queries.row(q - 1)[d] : shape == 1 ? 0.0f : Coordinate() + 0.25f;
      }
    }
    QueryParams params;
    const uint64_t k_choices[] = {0, 1, 3, model_.size() + 3};
    params.top_k = k_choices[rng_() % 4];
    // Another object may have trained the index since the querying one last looked.
    const uint64_t n_lists = trained_ ? quantizers_.coarse.front().centroids.rows : 1;
    const bool full_probe = !trained_ || rng_() % 4 != 0;
    params.n_probes = full_probe ? n_lists + rng_() % 3 : rng_() % n_lists;
    params.greedy = rng_() % 2 == 0;
    params.filters = kFilters[rng_() % std::size(kFilters)];
    static const std::vector<int32_t> kIncludes[] = {{}, {0}, {1}, {1, 0}};
    params.include = kIncludes[rng_() % std::size(kIncludes)];
    const bool with_metadata = std::find(params.include.begin(), params.include.end(), 1) != params.include.end();
    const QueryResults results = Pick().Query(queries, params);
    ASSERT_EQ(results.n_queries, n_queries);
    ASSERT_EQ(results.ids.size(), n_queries);
    ASSERT_EQ(results.distances.size(), n_queries);
    ASSERT_EQ(results.counts.size(), n_queries);
    ASSERT_EQ(results.metadata.size(), n_queries);

    std::vector<std::string> ids;
    std::vector<bool> accepted;
    Array2D<float> vectors(model_.size(), scenario_.dim);
    const nlohmann::json filter = params.filters.empty() ? nlohmann::json() : filter::ParseFilters(params.filters);
    for (const auto& [id, item] : model_) {
      std::copy(item.vector.begin(), item.vector.end(), vectors.row(ids.size()));
      ids.push_back(id);
      accepted.push_back(params.filters.empty() || filter::MatchesFilter(filter, item.document()));
    }
    const size_t matching = static_cast<size_t>(std::count(accepted.begin(), accepted.end(), true));
    for (size_t q = 0; q < n_queries; ++q) {
      SCOPED_TRACE("query " + std::to_string(q) + " of " + std::to_string(n_queries) + ", k " +
                   std::to_string(params.top_k) + ", n_probes " + std::to_string(params.n_probes) + " of " +
                   std::to_string(n_lists) + (params.greedy ? " greedy" : "") + ", include " +
                   std::to_string(params.include.size()) + ", filter " + params.filters);
      if (!full_probe) {
        EXPECT_LE(results.ids[q].size(), std::min(matching, static_cast<size_t>(params.top_k)));
        ExpectSoundResults(results, q, queries.row(q), vectors, accepted, ids);
      } else if (trained_ && scenario_.type == IndexType::IVF && !params.filters.empty()) {
        // The pre-filter may skip a list of an item upserted again whose earlier metadata its
        // summaries hold: the item ranks by the nearest of its lists kept, which the model
        // does not follow.
        ASSERT_EQ(results.ids[q].size(), std::min(matching, static_cast<size_t>(params.top_k)));
        ExpectSoundResults(results, q, queries.row(q), vectors, accepted, ids);
      } else {
        testing::ExpectExactTopK(results, q, Oracle(vectors, ids, queries.row(q)), accepted, ids, params.top_k);
      }
      if (!with_metadata) {
        EXPECT_TRUE(results.metadata[q].empty());
        continue;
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

  // Each result of query q is an accepted item, once, at a distance the index may rank it by
  // (for plain IVF the distance to one of the item's lists), best first, as many as counted.
  void ExpectSoundResults(const QueryResults& results, size_t q, const float* query, const Array2D<float>& vectors,
                          const std::vector<bool>& accepted, const std::vector<std::string>& ids) {
    const IndexConfig& config = *index_->GetIndexConfig();
    const bool plain_ivf = trained_ && scenario_.type == IndexType::IVF;
    const std::vector<double> oracle =
        plain_ivf ? OracleDistances(config, false, quantizers_, quantizers_.coarse.front().centroids, query)
                  : OracleDistances(config, trained_, quantizers_, vectors, query);
    auto close = [](double want, float got) { return std::abs(want - got) <= 1e-3 * std::max(1.0, std::abs(want)); };
    ASSERT_EQ(results.distances[q].size(), results.ids[q].size());
    EXPECT_EQ(results.counts[q], static_cast<int32_t>(results.ids[q].size()));
    std::set<std::string> seen;
    for (size_t r = 0; r < results.ids[q].size(); ++r) {
      const std::string& id = results.ids[q][r];
      const auto at = std::find(ids.begin(), ids.end(), id);
      ASSERT_NE(at, ids.end()) << id;
      const size_t i = static_cast<size_t>(at - ids.begin());
      EXPECT_TRUE(accepted[i]) << id;
      EXPECT_TRUE(seen.insert(id).second) << id << " twice";
      const float reported = results.distances[q][r];
      if (plain_ivf) {
        EXPECT_TRUE(std::any_of(ivf_lists_.at(id).begin(), ivf_lists_.at(id).end(),
                                [&](uint32_t list) { return close(oracle[list], reported); }))
            << id << " at " << reported;
      } else {
        EXPECT_TRUE(close(oracle[i], reported)) << id << " at " << reported << ", oracle " << oracle[i];
      }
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
  std::unique_ptr<EncryptedIndex> other_;  // RocksDB only: plain memory indexes cannot be loaded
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
// The retrainable types run on RocksDB, where a second object of the index may be the one
// that trains.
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
    ::testing::Values(Scenario{"IVFFLAT", IndexType::IVFFLAT, DistanceMetric::Euclidean, 4, true, false},
                      Scenario{"IVF", IndexType::IVF, DistanceMetric::SquaredEuclidean, 4, false, false},
                      Scenario{"IVFSQ", IndexType::IVFSQ, DistanceMetric::Cosine, 4, true, false},
                      Scenario{"IVFPQ", IndexType::IVFPQ, DistanceMetric::Euclidean, 4, false, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvor
