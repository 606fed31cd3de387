// Clients of one index that hand out positions at the same time, in one process (8 threads,
// 8 clients) and in two processes on one RocksDB directory: no position is handed out twice
// and none is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "encrypted/client_test_support.h"
#include "support/child_process.h"

namespace zelvor_encrypted_index::testing {
namespace {

using zelvor::Location;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 50;
constexpr int kIdsPerCall = 20;  // 1,000 positions per thread
constexpr uint32_t kCentroids = 4;

using Position = std::pair<uint32_t, uint32_t>;  // (centroid, position)

std::vector<uint32_t> CallIds(int seed) {
  std::vector<uint32_t> ids(kIdsPerCall);
  for (int i = 0; i < kIdsPerCall; ++i) ids[static_cast<size_t>(i)] = static_cast<uint32_t>((seed + i) % kCentroids);
  return ids;
}

// Every centroid's positions are exactly 0 .. count - 1, each once.
void ExpectDenseAndUnique(const std::vector<Position>& positions, size_t expected_total) {
  ASSERT_EQ(positions.size(), expected_total);
  std::map<uint32_t, std::set<uint32_t>> per_centroid;
  for (const auto& [centroid, position] : positions) {
    EXPECT_TRUE(per_centroid[centroid].insert(position).second)
        << "position " << position << " of centroid " << centroid << " handed out twice";
  }
  for (const auto& [centroid, taken] : per_centroid) {
    EXPECT_EQ(*taken.rbegin() + 1, taken.size()) << "positions of centroid " << centroid << " have a gap";
  }
}

// Runs a thread's work; an exception becomes a test failure instead of ending the process.
template <typename Body>
void ReportFailures(Body&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "thread failed: " << error.what();
  }
}

class CounterMapConcurrentTest : public ::testing::TestWithParam<Location> {};

TEST_P(CounterMapConcurrentTest, EightClientsOfOneIndexNeverShareAPosition) {
  const std::string name = UniqueIndexName("concurrent_map");
  const Bytes32 key = CountingKey(11);
  ScratchDirectory directory;
  const std::string base = GetParam() == Location::RocksDB ? directory.str() : "";
  StoreSet creator_stores(GetParam(), base);
  NewIndexConfig config = NewConfig(name, key, creator_stores, static_cast<int>(kCentroids), 8);
  { Client creator(config, QuietLogger()); }

  // Each client gets its own store objects: a RAM cache is attached to a store before the
  // store is shared, never while other threads use it.
  std::vector<std::unique_ptr<StoreSet>> stores;
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < kThreads; ++t) {
    stores.push_back(std::make_unique<StoreSet>(GetParam(), base));
    ExistingIndexConfig existing = ExistingConfig(name, key, *stores.back());
    clients.push_back(std::make_unique<Client>(existing, QuietLogger()));
  }
  std::vector<std::vector<Position>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ReportFailures([&] {
        for (int call = 0; call < kCallsPerThread; ++call) {
          std::vector<uint32_t> ids = CallIds(t + call);
          const std::vector<uint32_t> positions = clients[static_cast<size_t>(t)]->UpdateMap(ids);
          for (size_t i = 0; i < ids.size(); ++i) taken[static_cast<size_t>(t)].emplace_back(ids[i], positions[i]);
        }
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Position> all;
  for (const auto& part : taken) all.insert(all.end(), part.begin(), part.end());
  ExpectDenseAndUnique(all, static_cast<size_t>(kThreads) * kCallsPerThread * kIdsPerCall);
  clients.front()->LoadMap();
  uint64_t total = 0;
  for (uint32_t count : clients.front()->get_counter_map()) total += count;
  EXPECT_EQ(total, all.size());
}

// A resize whose compare-and-set loses against running updates is retried, so the stored
// map always ends at the new length (a silently dropped resize would leave the old length
// under a client that believes in the new one).
TEST_P(CounterMapConcurrentTest, AResizeRacingUpdatesAlwaysStoresTheNewLength) {
  const std::string name = UniqueIndexName("concurrent_resize");
  const Bytes32 key = CountingKey(12);
  ScratchDirectory directory;
  const std::string base = GetParam() == Location::RocksDB ? directory.str() : "";
  std::vector<std::unique_ptr<StoreSet>> stores;
  std::vector<std::unique_ptr<Client>> clients;
  stores.push_back(std::make_unique<StoreSet>(GetParam(), base));
  NewIndexConfig config = NewConfig(name, key, *stores.back(), static_cast<int>(kCentroids), 8);
  clients.push_back(std::make_unique<Client>(config, QuietLogger()));
  for (int t = 1; t < 4; ++t) {
    stores.push_back(std::make_unique<StoreSet>(GetParam(), base));
    ExistingIndexConfig existing = ExistingConfig(name, key, *stores.back());
    clients.push_back(std::make_unique<Client>(existing, QuietLogger()));
  }
  std::atomic<bool> resizing{true};
  std::vector<std::thread> updaters;
  for (size_t t = 1; t < clients.size(); ++t) {
    updaters.emplace_back([&, t] {
      ReportFailures([&] {
        while (resizing.load()) {
          std::vector<uint32_t> ids = CallIds(static_cast<int>(t));
          (void)clients[t]->UpdateMap(ids);
          // Clients upsert now and then, not back to back; a tight loop would starve the
          // resize, which backs off after every lost race.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    });
  }
  ReportFailures([&] {
    for (size_t size : {6u, 9u, 5u, 7u}) {
      clients[0]->ResizeVocabulary(size);
      clients[0]->LoadMap();
      EXPECT_EQ(clients[0]->get_counter_map().size(), size);
    }
  });
  resizing.store(false);
  for (std::thread& thread : updaters) thread.join();
  clients[0]->LoadMap();
  EXPECT_EQ(clients[0]->get_counter_map().size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Locations, CounterMapConcurrentTest,
                         ::testing::Values(Location::ThreadSafeMemory, Location::RocksDB), [](const auto& info) {
                           return info.param == Location::RocksDB ? std::string("RocksDB")
                                                                  : std::string("ThreadSafeMemory");
                         });

// ---- Two processes on one RocksDB directory ----------------------------------------------
//
// RocksDB lets one process at a time open a directory, so each child repeatedly opens the
// stores (waiting while the other holds them), loads the index, hands out positions and
// closes again. Every reopen finds this process's RAM caches holding what it saw last time,
// older than the store: the store alone must decide the positions.

constexpr const char* kChildDirectory = "ZELVOR_MAP_CHILD_DIRECTORY";
constexpr const char* kChildIndex = "ZELVOR_MAP_CHILD_INDEX";
constexpr const char* kChildOutput = "ZELVOR_MAP_CHILD_OUTPUT";
constexpr int kChildRounds = 8;
constexpr int kChildCallsPerRound = 2;
const Bytes32 kProcessKey = CountingKey(13);

std::unique_ptr<StoreSet> OpenWhenFree(const std::string& directory) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    try {
      return std::make_unique<StoreSet>(Location::RocksDB, directory);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Runs only inside the processes the parent test starts.
TEST(CounterMapConcurrentProcessTest, ChildHandsOutPositions) {
  const char* directory = std::getenv(kChildDirectory);
  if (directory == nullptr) GTEST_SKIP() << "runs only as a child of TwoProcessesNeverShareAPosition";
  const std::string name = std::getenv(kChildIndex);
  internal::encrypted_index::GlobalContext::s_logger.store(&QuietLogger());  // lock waits log CRITICAL
  std::ofstream out(std::getenv(kChildOutput));
  for (int round = 0; round < kChildRounds; ++round) {
    std::unique_ptr<StoreSet> stores = OpenWhenFree(directory);
    {
      ExistingIndexConfig existing = ExistingConfig(name, kProcessKey, *stores);
      Client client(existing, QuietLogger());
      for (int call = 0; call < kChildCallsPerRound; ++call) {
        std::vector<uint32_t> ids = CallIds(round + call);
        const std::vector<uint32_t> positions = client.UpdateMap(ids);
        for (size_t i = 0; i < ids.size(); ++i) out << ids[i] << ' ' << positions[i] << '\n';
      }
    }
    stores.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the other process in
  }
}

pid_t SpawnChild(const std::string& directory, const std::string& name, const std::string& output) {
  return zelvor::test_support::StartTestInChild(
      "CounterMapConcurrentProcessTest.ChildHandsOutPositions",
      {std::string(kChildDirectory) + "=" + directory, std::string(kChildIndex) + "=" + name,
       std::string(kChildOutput) + "=" + output});
}

TEST(CounterMapConcurrentProcessTest, TwoProcessesNeverShareAPosition) {
  if (std::getenv(kChildDirectory) != nullptr) GTEST_SKIP() << "already a child";
  const std::string name = UniqueIndexName("process_map");
  ScratchDirectory directory;
  {
    StoreSet stores(Location::RocksDB, directory.str());
    NewIndexConfig config = NewConfig(name, kProcessKey, stores, static_cast<int>(kCentroids), 8);
    Client creator(config, QuietLogger());
  }  // closes the database so the children can open it
  const std::string outputs[2] = {directory.str() + "/child0.txt", directory.str() + "/child1.txt"};
  const pid_t children[2] = {SpawnChild(directory.str(), name, outputs[0]),
                             SpawnChild(directory.str(), name, outputs[1])};
  for (pid_t child : children) {
    ASSERT_GT(child, 0);
    ASSERT_EQ(zelvor::test_support::WaitForChild(child), "");
  }
  std::vector<Position> all;
  for (const std::string& output : outputs) {
    std::ifstream in(output);
    uint32_t centroid = 0;
    uint32_t position = 0;
    while (in >> centroid >> position) all.emplace_back(centroid, position);
  }
  ExpectDenseAndUnique(all, 2u * kChildRounds * kChildCallsPerRound * kIdsPerCall);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
