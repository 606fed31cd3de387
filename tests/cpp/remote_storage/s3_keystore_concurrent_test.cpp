// Several S3 store objects on one index at once, standing in for several processes: none
// may lose another's deletes, pushes or map versions.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "remote_storage/s3_keystore.h"
#include "s3_test_support.h"
#include "storage/keystore_contract.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::S3Keystore;
using zelvor::DBConfig;
using zelvor::Location;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kIndex = 11;

class S3KeystoreConcurrentTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SERVICE(kS3);
    prefix_ = ProcessPrefix(testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  std::unique_ptr<S3Keystore> Open(BackingStoreType role = BackingStoreType::Metadata) {
    DBConfig config(Location::S3, std::nullopt, S3Address(prefix_));
    return std::make_unique<S3Keystore>(config, role);
  }

  std::string prefix_;
};

TEST_F(S3KeystoreConcurrentTest, DeletesAndPushesOfTwoObjectsAllTakeEffect) {
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t k = 0; k < 40; ++k) {
    keys.push_back(k);
    values.push_back(PatternBytes(k, 5));
  }
  Open()->BatchPushVariableImpl(kIndex, keys, values);
  std::unique_ptr<S3Keystore> first = Open(), second = Open();
  // Both read the tombstones before either writes, as two processes that opened the index.
  ASSERT_TRUE(first->BatchGetVariableImpl(kIndex, {0})[0] == PatternBytes(0, 5));
  ASSERT_TRUE(second->BatchGetVariableImpl(kIndex, {0})[0] == PatternBytes(0, 5));

  // The first deletes the even keys below 30 one by one; the second deletes the odd ones and
  // pushes keys 30..39 again after deleting them.
  std::thread evens([&] {
    for (uint64_t k = 0; k < 30; k += 2) first->BatchDeleteItemsImpl(kIndex, {k});
  });
  std::thread odds([&] {
    for (uint64_t k = 1; k < 30; k += 2) second->BatchDeleteItemsImpl(kIndex, {k});
    second->BatchDeleteItemsImpl(kIndex, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39});
    second->BatchPushVariableImpl(kIndex, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
                                  std::vector<Bytes>(values.begin() + 30, values.end()));
  });
  evens.join();
  odds.join();

  std::vector<Bytes> expected(30);
  expected.insert(expected.end(), values.begin() + 30, values.end());
  EXPECT_EQ(Open()->BatchGetVariableImpl(kIndex, keys), expected);
  EXPECT_EQ(Open()->GetTotalSize(kIndex), 10u);
}

TEST_F(S3KeystoreConcurrentTest, MapPushesFromManyObjectsNeverLoseAVersion) {
  constexpr int kObjects = 4, kRounds = 6;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kObjects; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<S3Keystore> store = Open(BackingStoreType::Index);
      const Bytes mine = PatternBytes(static_cast<uint64_t>(t), 9);
      for (int round = 0; round < kRounds; ++round) {
        // Read, then write over what was read: of writers that read one version, one wins.
        const uint64_t version = store->GetMapImpl(kIndex, ~0ULL, 0).version;
        if (store->PushMapImpl(kIndex, ~0ULL, mine.data(), mine.size(), 0, version)) ++stored;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(stored.load(), kRounds);
  EXPECT_EQ(Open(BackingStoreType::Index)->GetMapImpl(kIndex, ~0ULL, 0).version, static_cast<uint64_t>(stored.load()));
}

TEST_F(S3KeystoreConcurrentTest, ConcurrentBatchPushesKeepEveryItem) {
  constexpr int kWriters = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<S3Keystore> store = Open();
      std::vector<uint64_t> keys;
      std::vector<Bytes> values;
      for (uint64_t k = 0; k < 1500; ++k) {
        keys.push_back(static_cast<uint64_t>(t) * 10'000 + k);
        values.push_back(PatternBytes(keys.back(), 3));
      }
      store->BatchPushVariableImpl(kIndex, keys, values);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::unique_ptr<S3Keystore> reader = Open();
  EXPECT_EQ(reader->GetTotalSize(kIndex), 3u * 1500u);
  EXPECT_EQ(reader->BatchGetVariableImpl(kIndex, {20'000 + 1499})[0], PatternBytes(20'000 + 1499, 3));
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
