// A process killed while it trains a RocksDB index. A child process (this binary running only
// the child test below) opens the index the parent wrote and trains it; a store call at a
// chosen step raises SIGKILL, so the child dies exactly there with whatever the stores hold.
// The parent then opens the index again and reads it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/client.h"
#include "index/encrypted_index.h"
#include "index_test_support.h"
#include "storage/fault_injecting_keystore.h"
#include "support/child_process.h"
#include "support/gate.h"

namespace zelvor {
namespace {

using testing::ExistingIndexOn;
using testing::FailureOf;
using testing::MakeClient;
using testing::QuietLogger;
using testing::RocksDBLocation;
using testing::ScratchDirectory;
using testing::TestKey;
using test_support::Gate;
using zelvor_encrypted_index::testing_support::FaultInjectingKeystore;
using zelvor_encrypted_index::testing_support::KeystoreOperation;

constexpr const char* kChildFolder = "ZELVOR_TRAINING_CRASH_FOLDER";
constexpr const char* kChildStep = "ZELVOR_TRAINING_CRASH_STEP";
constexpr const char* kIndexName = "killed-while-training";
constexpr size_t kDimension = 8;
constexpr size_t kItems = 10000;
// Ten times the largest item value: with it the 8-bit quantizer's step is about 3.9.
constexpr float kOutlierValue = 1000.0f;

std::string Id(size_t i) { return "item" + std::to_string(i); }

std::vector<float> Values() {
  std::mt19937_64 random(41);
  std::uniform_real_distribution<float> value(0.0f, 100.0f);
  std::vector<float> values(kItems * kDimension);
  for (float& v : values) v = value(random);
  return values;
}

TrainingConfig Training() {
  TrainingConfig config;
  config.max_iters = 10;
  config.n_lists = 16;
  return config;
}

// A step of training at which the child dies: before the `n`th call of `operation` on the
// store of `role` (0 index store, 1 configuration store), counted from the training's start,
// while it trains an index of `type` (trained once already when `retraining`).
struct Step {
  const char* label;
  IndexType type;
  size_t role;
  KeystoreOperation operation;
  size_t n;
  bool retraining = false;
};

std::vector<Step> Steps() {
  return {
      {"StateStoredBeforeTheListsResize", IndexType::IVFFLAT, 0, KeystoreOperation::PushMap, 1},
      {"ListsResizedBeforeTheRebuild", IndexType::IVFFLAT, 0, KeystoreOperation::PushMap, 2},
      {"OldEntriesDroppedBeforeNewOnes", IndexType::IVFFLAT, 0, KeystoreOperation::BatchPushItems, 1},
      {"CodeWidthStoredBeforeTheState", IndexType::IVFSQ, 1, KeystoreOperation::PushConfigItem, 2},
      {"FirstMapChangeOfARetraining", IndexType::IVFSQ, 0, KeystoreOperation::PushMap, 1, true},
      {"SecondMapChangeOfARetraining", IndexType::IVFSQ, 0, KeystoreOperation::PushMap, 2, true},
  };
}

// The positions in Steps() of the steps that train an index of `type` (or train it again).
std::vector<size_t> StepsOf(IndexType type, bool retraining = false) {
  std::vector<size_t> chosen;
  for (size_t i = 0; i < Steps().size(); ++i) {
    if (Steps()[i].type == type && Steps()[i].retraining == retraining) chosen.push_back(i);
  }
  return chosen;
}

std::string StepName(const ::testing::TestParamInfo<size_t>& info) { return Steps()[info.param].label; }

// Runs only inside the processes the test below starts.
TEST(TrainingCrashChildTest, TrainsUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as a child of the training crash test";
  const Step step = Steps().at(std::stoul(std::getenv(kChildStep)));
  auto client = MakeClient(RocksDBLocation(folder));
  FaultInjectingKeystore index_store(ClientTestPeer::Store(*client, 0));
  FaultInjectingKeystore config_store(ClientTestPeer::Store(*client, 1));
  ExistingIndexConfig stores = ExistingIndexOn(*client, index_store, kIndexName);
  stores.config_store = &config_store;
  EncryptedIndex index(kIndexName, TestKey(), stores, &QuietLogger(), nullptr);
  Gate arrived, never;
  (step.role == 0 ? index_store : config_store).PauseNthCall(step.operation, step.n, arrived, never);
  std::thread killer([&] {
    arrived.Wait();
    raise(SIGKILL);
  });
  killer.detach();
  index.TrainIndex(Training());
  ADD_FAILURE() << "training ended before step " << step.label;
}

std::vector<std::string> AllIds() {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kItems; ++i) ids.push_back(Id(i));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// An untrained index of kItems items, written by this process (for a retraining step: trained
// with one more item far beyond the others, which is then deleted, so training again narrows
// the scalar quantizer's range); a child trains it and dies at the step of the parameter; the
// index opened again in this process.
class TrainingCrashTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    {
      auto writer = MakeClient(RocksDBLocation(folder.str()));
      IndexIVFFlat flat(kDimension);
      IndexIVFSQ sq(kDimension, 8);
      IndexConfig* config = Steps()[GetParam()].type == IndexType::IVFSQ ? static_cast<IndexConfig*>(&sq) : &flat;
      auto written = writer->CreateIndex(kIndexName, TestKey(), config, std::nullopt, &QuietLogger());
      Array2D<float> vectors(values, kDimension);
      written->Upsert(AllIds(), vectors, {}, {});
      if (Steps()[GetParam()].retraining) {
        Array2D<float> outlier(std::vector<float>(kDimension, kOutlierValue), kDimension);
        written->Upsert({"outlier"}, outlier, {}, {});
        written->TrainIndex(Training());
        written->Delete({"outlier"});
      }
    }
    const pid_t child = test_support::StartTestInChild(
        "TrainingCrashChildTest.TrainsUntilKilled",
        {std::string(kChildFolder) + "=" + folder.str(), std::string(kChildStep) + "=" + std::to_string(GetParam())});
    ASSERT_GT(child, 0) << "the child could not be started";
    ASSERT_EQ(test_support::WaitForChild(child), "child killed by signal 9");
    client = MakeClient(RocksDBLocation(folder.str()));
    const testing::Failure opened =
        FailureOf([&] { index = client->LoadIndex(kIndexName, TestKey(), &QuietLogger()); });
    ASSERT_EQ(opened.kind, "none") << opened.text;
  }

  ScratchDirectory folder;
  // AllIds() names the rows in its sorted order.
  const std::vector<float> values = Values();
  std::unique_ptr<Client> client;
  std::unique_ptr<EncryptedIndex> index;
};

// The items of every 97th row that a query of their own vector does not find first.
std::vector<std::string> MissedBySelfQueries(EncryptedIndex& index, const std::vector<float>& values) {
  const std::vector<std::string> ids = AllIds();
  std::vector<std::string> missed;
  for (size_t i = 0; i < kItems; i += 97) {
    std::vector<float> row(values.begin() + i * kDimension, values.begin() + (i + 1) * kDimension);
    QueryParams params;
    params.top_k = 1;
    params.n_probes = Training().n_lists;
    const QueryResults found = index.Query(Array2D<float>(row, kDimension), params);
    if (found.ids[0].empty() || found.ids[0][0] != ids[i]) missed.push_back(ids[i]);
  }
  return missed;
}

class IvfFlatTrainingCrashTest : public TrainingCrashTest {};

TEST_P(IvfFlatTrainingCrashTest, ItemsStayListedAndFound) {
  std::vector<std::string> listed = index->ListIDs();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, AllIds());
  EXPECT_EQ(index->Get(AllIds(), {ItemFields::Vector}).size(), kItems);
}

// Until then queries may miss the items whose list entries the cut-short training dropped.
TEST_P(IvfFlatTrainingCrashTest, TrainingAgainMakesEveryItemQueryable) {
  index->TrainIndex(Training());
  ASSERT_TRUE(index->IsTrained());
  EXPECT_EQ(index->GetNumVectors(), kItems);
  const std::vector<std::string> missed = MissedBySelfQueries(*index, values);
  EXPECT_TRUE(missed.empty()) << missed.size() << " items not found by their own vector, first " << missed.front();
}

INSTANTIATE_TEST_SUITE_P(Steps, IvfFlatTrainingCrashTest, ::testing::ValuesIn(StepsOf(IndexType::IVFFLAT)),
                         StepName);

// Killed before any item was rewritten, the index is still the untrained one, whatever the
// process stored of the trained form's parameters; a query is the first thing asked of it.
class IvfSqTrainingCrashTest : public TrainingCrashTest {};

TEST_P(IvfSqTrainingCrashTest, QueriesFindTheUntrainedItemsRightAfterReopening) {
  EXPECT_FALSE(index->IsTrained());
  const std::vector<std::string> missed = MissedBySelfQueries(*index, values);
  EXPECT_TRUE(missed.empty()) << missed.size() << " items not found by their own vector, first " << missed.front();
  EXPECT_EQ(index->ListIDs().size(), kItems);
}

INSTANTIATE_TEST_SUITE_P(Steps, IvfSqTrainingCrashTest, ::testing::ValuesIn(StepsOf(IndexType::IVFSQ)), StepName);

// Retraining keeps the code width, so codes the old quantizer made would read back as values
// of the new one. Killed anywhere, an item may be gone (its rewrite had not come yet), but one
// that is read back is its own vector within the precision of the quantizer that coded it.
class IvfSqRetrainingCrashTest : public TrainingCrashTest {};

TEST_P(IvfSqRetrainingCrashTest, NoItemReadsBackAnotherVector) {
  const float old_step = kOutlierValue / 255.0f;
  const std::vector<std::string> ids = AllIds();
  size_t wrong = 0;
  std::string first_wrong;
  for (const ItemResult& item : index->Get(ids, {ItemFields::Vector})) {
    const size_t row = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), item.id) - ids.begin());
    ASSERT_EQ(item.vector.size(), kDimension) << item.id;
    for (size_t d = 0; d < kDimension; ++d) {
      if (std::abs(item.vector[d] - values[row * kDimension + d]) > old_step) {
        if (wrong++ == 0) first_wrong = item.id + " reads " + std::to_string(item.vector[d]) + " for " +
                                        std::to_string(values[row * kDimension + d]);
        break;
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "items read back with another vector, first " << first_wrong;
}

INSTANTIATE_TEST_SUITE_P(Steps, IvfSqRetrainingCrashTest,
                         ::testing::ValuesIn(StepsOf(IndexType::IVFSQ, /*retraining=*/true)), StepName);

}  // namespace
}  // namespace zelvor
