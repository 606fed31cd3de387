// Random sequences of encrypted-client operations checked against a plain in-memory model:
// adds of new and existing identifiers under random centroids (repeats within a batch, with
// and without metadata and contents), removals (repeated, of absent items), rebuilds, the
// delete-and-add of a retraining, vocabulary changes, reopening, adds by a second client of
// the process and by a client that writes to the stores alone (another process, in effect)
// followed by a cache refresh. After every step the index must read back as the model says:
// every position of every centroid, the presence and payload of its item, reads by
// identifier, by item hash and of every item, and the count of positions handed out. Small
// tree depths hand out every position of a centroid, where an add must fail and change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "encrypted/client_test_support.h"

namespace zelvor_encrypted_index::testing {
namespace {

using zelvor::Location;

constexpr size_t kPayloadSize = 6;
constexpr size_t kIdPool = 14;

struct Scenario {
  std::string name;
  Backend backend;
  int tree_depth;
  // The "memory" location instead: stores of one client that keep no configuration, so
  // there is no second client and no reopening.
  bool per_client_memory = false;
};

struct ModelItem {
  Bytes payload;
  std::string metadata;
  Bytes contents;
};

class RandomClientOperations {
 public:
  RandomClientOperations(const Scenario& scenario, uint32_t seed)
      : scenario_(scenario),
        rng_(seed),
        stores_(StoresOf(scenario, directory_)),
        name_(UniqueIndexName("random_client")),
        oracle_(name_, key_) {
    NewIndexConfig config = NewConfig(name_, key_, stores_, static_cast<int>(vocab_size_), kPayloadSize);
    config.tree_depth = scenario.tree_depth;
    clients_.push_back(std::make_unique<Client>(config, QuietLogger()));
    if (!scenario.per_client_memory) clients_.push_back(Open(stores_));
    if (scenario.backend == Backend::RocksDBUncached) stores_.DetachCaches();
    if (scenario.backend == Backend::RocksDBCached) {
      foreign_stores_.emplace(Location::RocksDB, directory_.str());
      foreign_ = Open(*foreign_stores_);
      foreign_stores_->DetachCaches();
    }
    lists_.assign(vocab_size_, {});
  }

  void Run(size_t steps) {
    for (size_t step = 0; step < steps; ++step) {
      uint32_t pick = rng_() % 40;
      if (pick >= 34 && pick < 37 && !foreign_) pick = 37;  // no other process without a cache
      const char* what = pick < 20   ? "add"
                         : pick < 26 ? "remove"
                         : pick < 28 ? "rebuild"
                         : pick < 30 ? "delete and add"
                         : pick < 32 ? "resize"
                         : pick < 34 ? "reopen"
                         : pick < 37 ? "foreign add and refresh"
                                     : "refresh";
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      if (pick < 20) {
        (void)Add(Any(), ItemsOf(RandomBatchIds()));
      } else if (pick < 26) {
        Remove();
      } else if (pick < 28) {
        Rebuild();
      } else if (pick < 30) {
        DeleteAndAddAll();
      } else if (pick < 32) {
        Resize();
      } else if (pick < 34) {
        Reopen();
      } else if (pick < 37) {
        ForeignAddAndRefresh();
      } else {
        EXPECT_FALSE(Any().RefreshCaches());  // nothing was stored past this process's caches
      }
      CheckEverything();
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  struct Batch {
    std::vector<std::string> ids;
    std::vector<ModelItem> items;
    bool with_metadata = false;
    bool with_contents = false;
  };

  static StoreSet StoresOf(const Scenario& scenario, const ScratchDirectory& directory) {
    if (scenario.per_client_memory) return StoreSet(Location::Memory);
    return scenario.backend == Backend::ThreadSafeMemory ? StoreSet(Location::ThreadSafeMemory)
                                                         : StoreSet(Location::RocksDB, directory.str());
  }

  std::unique_ptr<Client> Open(const StoreSet& stores) {
    ExistingIndexConfig config = ExistingConfig(name_, key_, stores);
    return std::make_unique<Client>(config, QuietLogger());
  }

  Client& Any() { return *clients_[rng_() % clients_.size()]; }

  uint64_t Capacity() const {
    return scenario_.tree_depth >= 32 ? 0xFFFFFFFFull : uint64_t{1} << scenario_.tree_depth;
  }

  std::string RandomId() { return "id" + std::to_string(rng_() % kIdPool); }

  std::vector<std::string> RandomBatchIds() {
    std::vector<std::string> ids(1 + rng_() % 4);
    for (std::string& id : ids) id = RandomId();
    return ids;
  }

  Bytes RandomBytes(size_t n) {
    Bytes bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng_());
    return bytes;
  }

  // New contents for every id (one entry per occurrence); the batch may leave metadata or
  // contents out, as a whole.
  Batch ItemsOf(const std::vector<std::string>& ids) {
    Batch batch;
    batch.ids = ids;
    batch.with_metadata = rng_() % 2 == 0;
    batch.with_contents = rng_() % 2 == 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      ModelItem item;
      item.payload = RandomBytes(kPayloadSize);
      if (batch.with_metadata) item.metadata = rng_() % 3 == 0 ? "" : "m" + std::to_string(rng_() % 100);
      if (batch.with_contents) item.contents = RandomBytes(rng_() % 3);
      batch.items.push_back(item);
    }
    return batch;
  }

  static ItemBatch ToItemBatch(const Batch& batch) {
    ItemBatch out;
    out.ids = batch.ids;
    zelvor::Array2D<uint8_t> payload(batch.ids.size(), kPayloadSize);
    for (size_t i = 0; i < batch.ids.size(); ++i) {
      std::memcpy(payload.row(i), batch.items[i].payload.data(), kPayloadSize);
      if (batch.with_metadata) out.metadata.push_back(batch.items[i].metadata);
      if (batch.with_contents) out.contents.push_back(batch.items[i].contents);
    }
    out.payload = std::move(payload);
    return out;
  }

  std::vector<uint32_t> RandomCentroids(size_t n) {
    std::vector<uint32_t> centroids(n);
    for (uint32_t& c : centroids) c = static_cast<uint32_t>(rng_() % vocab_size_);
    return centroids;
  }

  // An add of the batch through `client`: every occurrence takes the next position of its
  // centroid and the last occurrence of an id gives its records. A centroid left without
  // positions refuses the whole batch.
  bool Add(Client& client, const Batch& batch) {
    const std::vector<uint32_t> centroids = RandomCentroids(batch.ids.size());
    std::vector<size_t> wanted(vocab_size_, 0);
    for (uint32_t c : centroids) ++wanted[c];
    bool fits = true;
    for (size_t c = 0; c < vocab_size_; ++c) fits = fits && lists_[c].size() + wanted[c] <= Capacity();
    ItemBatch items = ToItemBatch(batch);
    if (!fits) {
      EXPECT_THROW(client.AddItems(items, centroids), std::length_error);
      return false;
    }
    client.AddItems(items, centroids);
    TakeAdd(batch, centroids);
    return true;
  }

  void TakeAdd(const Batch& batch, const std::vector<uint32_t>& centroids) {
    for (size_t i = 0; i < batch.ids.size(); ++i) {
      lists_[centroids[i]].push_back(batch.ids[i]);
      model_[batch.ids[i]] = batch.items[i];
    }
  }

  void Remove() {
    std::vector<std::string> ids(1 + rng_() % 3);
    for (std::string& id : ids) id = RandomId();
    Any().RemoveItems(ids);
    for (const std::string& id : ids) model_.erase(id);
  }

  // Every item of the model, in the model's order, with its stored records.
  Batch AllItems() {
    Batch batch;
    batch.with_metadata = true;
    batch.with_contents = true;
    for (const auto& [id, item] : model_) {
      batch.ids.push_back(id);
      batch.items.push_back(item);
    }
    return batch;
  }

  // New tokens for every item under new centroids; the records stay.
  void Rebuild() {
    const Batch all = AllItems();
    const std::vector<uint32_t> centroids = RandomCentroids(all.ids.size());
    std::vector<size_t> wanted(vocab_size_, 0);
    for (uint32_t c : centroids) ++wanted[c];
    if (std::any_of(wanted.begin(), wanted.end(), [&](size_t n) { return n > Capacity(); })) return;
    ItemBatch items = ToItemBatch(all);
    Any().RebuildIndex(items, centroids);
    lists_.assign(vocab_size_, {});
    for (size_t i = 0; i < all.ids.size(); ++i) lists_[centroids[i]].push_back(all.ids[i]);
  }

  // What a retraining of a quantizing index does: every item deleted and added again.
  void DeleteAndAddAll() {
    const Batch all = AllItems();
    Client& client = Any();
    client.DeleteIndex(false);
    lists_.assign(vocab_size_, {});
    model_.clear();
    if (!all.ids.empty()) (void)Add(client, all);
  }

  // Both clients take the new vocabulary; a new size restarts every centroid's positions.
  void Resize() {
    const size_t size = 1 + rng_() % 4;
    // The foreign client first: its map write reaches no cache, the later ones' do.
    if (foreign_) foreign_->ResizeVocabulary(size);
    Any().ResizeVocabulary(size);
    for (auto& client : clients_) client->ResizeVocabulary(size);
    if (size != vocab_size_) lists_.assign(size, {});
    vocab_size_ = size;
  }

  void Reopen() {
    if (scenario_.per_client_memory) return;
    auto& client = clients_[rng_() % clients_.size()];
    client.reset();
    client = Open(stores_);
    // "<name>.zei" keeps the vocabulary of the index's creation: the opener sets the current
    // one, as the index front does from its own stored state.
    client->ResizeVocabulary(vocab_size_);
    if (scenario_.backend == Backend::RocksDBUncached) stores_.DetachCaches();
  }

  // Another process adds: this process's loaded caches see the items only once refreshed.
  void ForeignAddAndRefresh() {
    const bool added = Add(*foreign_, ItemsOf(RandomBatchIds()));
    EXPECT_EQ(Any().RefreshCaches(), added);
  }

  uint64_t TotalPositions() const {
    uint64_t total = 0;
    for (const auto& list : lists_) total += list.size();
    return total;
  }

  void CheckEverything() {
    for (size_t which = 0; which < clients_.size(); ++which) {
      SCOPED_TRACE("client " + std::to_string(which));
      Client& client = *clients_[which];
      CheckNeighbors(client);
      CheckItems(client);
      CheckAllItems(client);
      EXPECT_EQ(client.num_vectors(), TotalPositions());
      if (::testing::Test::HasFailure()) return;
    }
  }

  // Every centroid probed once, in random order; or one of them twice in place of another
  // (a probe may not name more centroids than there are).
  void CheckNeighbors(Client& client) {
    std::vector<uint32_t> probe(vocab_size_);
    for (uint32_t c = 0; c < vocab_size_; ++c) probe[c] = c;
    std::shuffle(probe.begin(), probe.end(), rng_);
    if (rng_() % 3 == 0) probe.back() = probe.front();
    RetrieveNeighborsResult result;
    client.RetrieveNeighbors(probe, result);
    size_t expected_total = 0;
    for (uint32_t c : probe) expected_total += lists_[c].size();
    if (expected_total == 0) {
      EXPECT_TRUE(result.matching_ids.empty());
      return;
    }
    ASSERT_EQ(result.centroid_to_matching_indices.size(), probe.size() + 1);
    ASSERT_EQ(result.matching_ids.size(), expected_total);
    ASSERT_EQ(result.present.size(), expected_total);
    ASSERT_EQ(result.embeddings.rows, expected_total);
    std::vector<uint64_t> present_hashes;
    for (size_t i = 0; i < probe.size(); ++i) {
      const std::vector<std::string>& list = lists_[probe[i]];
      const uint64_t begin = result.centroid_to_matching_indices[i];
      ASSERT_EQ(result.centroid_to_matching_indices[i + 1] - begin, list.size()) << "centroid " << probe[i];
      for (size_t p = 0; p < list.size(); ++p) {
        const size_t row = begin + p;
        const std::string where = "centroid " + std::to_string(probe[i]) + " position " + std::to_string(p);
        EXPECT_EQ(result.matching_ids[row], oracle_.ItemHash(list[p])) << where;
        const auto found = model_.find(list[p]);
        EXPECT_EQ(result.present[row], found != model_.end() ? 1 : 0) << where << " " << list[p];
        if (found == model_.end() || result.present[row] == 0) continue;
        EXPECT_EQ(Bytes(result.embeddings.row(row), result.embeddings.row(row) + kPayloadSize), found->second.payload)
            << where;
        present_hashes.push_back(result.matching_ids[row]);
      }
    }
    std::vector<std::string> ids;
    client.RetrieveItemIDs(present_hashes, ids);
    std::vector<std::string> texts;
    client.RetrieveItemMetadata(present_hashes, texts);
    for (size_t i = 0; i < present_hashes.size(); ++i) {
      ASSERT_EQ(oracle_.ItemHash(ids[i]), present_hashes[i]);
      EXPECT_EQ(texts[i], model_.at(ids[i]).metadata) << ids[i];
    }
  }

  void CheckItems(Client& client) {
    std::vector<std::string> ids = RandomBatchIds();
    const std::vector<RetrievedItem> got = client.RetrieveItems(ids, {});
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
      if (model_.count(id) != 0) expected.push_back(id);
    }
    std::vector<std::string> got_ids;
    for (const RetrievedItem& item : got) got_ids.push_back(item.id);
    ASSERT_EQ(got_ids, expected);
    for (const RetrievedItem& item : got) {
      const ModelItem& want = model_.at(item.id);
      EXPECT_EQ(item.vector, want.payload) << item.id;
      EXPECT_EQ(item.metadata, want.metadata) << item.id;
      EXPECT_EQ(item.contents, want.contents) << item.id;
    }
  }

  void CheckAllItems(Client& client) {
    const ItemBatch& all = client.RetrieveAllEmbeddings();
    std::map<std::string, std::pair<Bytes, std::string>> listed;
    if (!all.ids.empty()) {
      const auto& payload = std::get<zelvor::Array2D<uint8_t>>(all.payload);
      for (size_t i = 0; i < all.ids.size(); ++i) {
        listed[all.ids[i]] = {Bytes(payload.row(i), payload.row(i) + payload.cols), all.metadata[i]};
      }
    }
    std::map<std::string, std::pair<Bytes, std::string>> expected;
    for (const auto& [id, item] : model_) expected[id] = {item.payload, item.metadata};
    EXPECT_EQ(listed, expected);
  }

  Scenario scenario_;
  std::mt19937 rng_;
  ScratchDirectory directory_;
  StoreSet stores_;
  std::optional<StoreSet> foreign_stores_;
  const std::string name_;
  const Bytes32 key_ = CountingKey(47);
  const OracleIndex oracle_;
  size_t vocab_size_ = 3;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<Client> foreign_;
  std::map<std::string, ModelItem> model_;
  std::vector<std::vector<std::string>> lists_;  // the id at each position of each centroid
};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> scenarios;
  for (Backend backend : {Backend::ThreadSafeMemory, Backend::RocksDBCached, Backend::RocksDBUncached}) {
    for (int depth : {32, 2, 33}) {
      scenarios.push_back({BackendName(backend) + "Depth" + std::to_string(depth), backend, depth});
    }
  }
  scenarios.push_back({"MemoryDepth32", Backend::ThreadSafeMemory, 32, true});
  return scenarios;
}

class RandomClientOperationsTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RandomClientOperationsTest, EveryStepAgreesWithTheModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomClientOperations(GetParam(), seed).Run(80);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBackendAndDepth, RandomClientOperationsTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvor_encrypted_index::testing
