// Concurrency of the thread-safe memory store, driven from std::threads (the ThreadSanitizer
// build holds OpenMP to one thread).
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "storage/keystore_contract.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::LoadLittleEndian64;
using zelvor::StoreLittleEndian64;
using internal::backing_store::ThreadSafeMemoryKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;

constexpr uint64_t kMapKey = ~0ULL;
constexpr uint64_t kVersionKey = 42;

template <typename Body>
void RunThreads(int count, Body&& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (std::thread& thread : threads) thread.join();
}

class ThreadSafeMemoryKeystoreConcurrentTest : public testing::Test {
 protected:
  // Every thread gets an object of its own, as separate clients would.
  ThreadSafeMemoryKeystore Make() { return ThreadSafeMemoryKeystore(config_, BackingStoreType::Index); }

  DBConfig config_;
  const uint64_t index_ = UniqueIndexId();
};

TEST_F(ThreadSafeMemoryKeystoreConcurrentTest, OneWinnerPerExpectedVersion) {
  constexpr int kThreads = 16;
  for (uint64_t round = 0; round < 20; ++round) {
    std::atomic<int> winners{0};
    RunThreads(kThreads, [&](int t) {
      ThreadSafeMemoryKeystore store = Make();
      const std::vector<uint8_t> map = PatternBytes(static_cast<uint64_t>(t), 16);
      if (store.PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, round)) ++winners;
    });
    EXPECT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_EQ(Make().GetMapImpl(index_, kMapKey, kVersionKey).version, round + 1);
  }
}

TEST_F(ThreadSafeMemoryKeystoreConcurrentTest, ReadersAlwaysSeeAStoredMapVersionPair) {
  // Each pushed map holds the version it is stored with, so a reader can tell a torn pair.
  constexpr int kWriters = 4, kReaders = 4;
  constexpr uint64_t kTarget = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  RunThreads(kWriters + kReaders, [&](int t) {
    ThreadSafeMemoryKeystore store = Make();
    if (t < kWriters) {
      while (!done.load()) {
        const auto current = store.GetMapImpl(index_, kMapKey, kVersionKey);
        if (current.version >= kTarget) break;
        uint8_t map[24] = {};
        zelvor::StoreLittleEndian64(current.version + 1, map);
        (void)store.PushMapImpl(index_, kMapKey, map, sizeof(map), kVersionKey, current.version);
      }
      done.store(true);
      return;
    }
    while (!done.load()) {
      const auto read = store.GetMapImpl(index_, kMapKey, kVersionKey);
      const uint64_t in_map = read.map.empty() ? 0 : zelvor::LoadLittleEndian64(read.map.data);
      if (in_map != read.version) ++torn;
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Make().GetMapImpl(index_, kMapKey, kVersionKey).version, kTarget);
}

TEST_F(ThreadSafeMemoryKeystoreConcurrentTest, BatchesOfDisjointWritersAllLand) {
  // Writers push rows to their own key ranges while readers read every range and deleters
  // remove keys no writer uses; a row is always either absent (zero) or complete.
  constexpr int kWriters = 4, kReaders = 3;
  constexpr uint64_t kKeysPerWriter = 300, kWidth = 24;
  ThreadSafeMemoryKeystore setup = Make();
  setup.SetValueSizeImpl(index_, kWidth);
  std::atomic<int> broken_rows{0};
  RunThreads(kWriters + kReaders + 1, [&](int t) {
    ThreadSafeMemoryKeystore store = Make();
    if (t < kWriters) {
      for (uint64_t start = 0; start < kKeysPerWriter; start += 50) {
        std::vector<uint64_t> keys;
        for (uint64_t k = start; k < start + 50; ++k) keys.push_back(t * 100000 + k);
        store.BatchPushItemsImpl(index_, keys, PatternRows(keys, kWidth));
      }
    } else if (t < kWriters + kReaders) {
      std::vector<uint64_t> keys;
      for (int w = 0; w < kWriters; ++w) {
        for (uint64_t k = 0; k < kKeysPerWriter; k += 7) keys.push_back(w * 100000 + k);
      }
      for (int pass = 0; pass < 20; ++pass) {
        const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_, keys);
        for (size_t i = 0; i < keys.size(); ++i) {
          const std::vector<uint8_t> row = RowBytes(rows, i);
          if (row != std::vector<uint8_t>(kWidth, 0) && row != PatternBytes(keys[i], kWidth)) ++broken_rows;
        }
        (void)store.GetTotalSize(index_);
        (void)store.GetAllKeys(index_);
      }
    } else {
      for (uint64_t k = 0; k < 200; ++k) store.BatchDeleteItemsImpl(index_, {999999 + k, 999999});
    }
  });
  EXPECT_EQ(broken_rows.load(), 0);
  EXPECT_EQ(setup.GetTotalSize(index_), kWriters * kKeysPerWriter);
}

TEST_F(ThreadSafeMemoryKeystoreConcurrentTest, NewKeySpacesAndValueSizesFromManyThreads) {
  // Registering key spaces and publishing value sizes race with readers of both.
  constexpr int kThreads = 8;
  const uint64_t base = UniqueIndexId();
  RunThreads(kThreads, [&](int t) {
    ThreadSafeMemoryKeystore store = Make();
    for (uint64_t i = 0; i < 32; ++i) {
      const uint64_t index = base + (i % 8) * 16;  // 8 key spaces, every thread touches each
      store.SetValueSizeImpl(index, 8 + (i % 8));
      store.PushItem(index, static_cast<uint64_t>(t) * 100 + i, nullptr, 0);
      EXPECT_GE(store.GetValueSizeImpl(index), 8u);
      (void)store.GetTotalSize(index + 16);
    }
  });
  for (uint64_t s = 0; s < 8; ++s) {
    EXPECT_EQ(Make().GetValueSizeImpl(base + s * 16), 8 + s);
    EXPECT_EQ(Make().GetTotalSize(base + s * 16), kThreads * 4u);
  }
}

TEST_F(ThreadSafeMemoryKeystoreConcurrentTest, ValueSizeChangesNeverTearAValue) {
  // One thread flips the value size, moving values between slab and map, while others
  // overwrite and read: a fixed row holds the whole value when its length is the row width
  // and zeros otherwise, and a single read always gets a whole value of its own length.
  constexpr uint64_t kKeys = 256;
  std::vector<uint64_t> keys(kKeys);
  for (uint64_t k = 0; k < kKeys; ++k) keys[k] = k * 7919;
  auto width_of = [](uint64_t key) -> size_t { return (key / 7919) % 2 == 0 ? 8 : 16; };
  auto write_all = [&](ThreadSafeMemoryKeystore& store) {
    for (uint64_t key : keys) {
      const std::vector<uint8_t> value = PatternBytes(key, width_of(key));
      store.PushItem(index_, key, value.data(), value.size());
    }
  };
  ThreadSafeMemoryKeystore setup = Make();
  write_all(setup);
  // The flips go on until the readers have done their rounds, so reads meet flips however
  // the threads happen to be scheduled.
  constexpr int kReaderRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> reader_rounds{0};
  RunThreads(4, [&](int t) {
    ThreadSafeMemoryKeystore store = Make();
    if (t == 0) {
      for (int round = 0; round < 60 || reader_rounds < kReaderRounds; ++round) {
        store.SetValueSizeImpl(index_, round % 2 == 0 ? 16 : 8);
      }
      done = true;
      return;
    }
    while (!done) {
      ++reader_rounds;
      if (t == 1) write_all(store);
      const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_, keys);
      for (size_t i = 0; i < kKeys; ++i) {
        const bool fits = width_of(keys[i]) == rows.cols;
        EXPECT_EQ(RowBytes(rows, i), fits ? PatternBytes(keys[i], rows.cols) : std::vector<uint8_t>(rows.cols, 0))
            << keys[i];
      }
      const uint64_t key = keys[static_cast<size_t>(t) * 31 % kKeys];
      EXPECT_EQ(RowBytes(store.GetItem(index_, key), 0), PatternBytes(key, width_of(key)));
    }
  });
}

TEST_F(ThreadSafeMemoryKeystoreConcurrentTest, ViewsSeeWholeValuesAndMatchingPresenceWhileValuesChange) {
  // A writer turns values empty, slab-wide and of another length and erases them, a third
  // thread flips the row width, and readers hold views: within one view each value is absent
  // or whole, and the presence read from the key tables agrees with the value found.
  constexpr uint64_t kKeys = 200;
  std::vector<uint64_t> keys(kKeys);
  for (uint64_t k = 0; k < kKeys; ++k) keys[k] = k * 104729 + 9;
  ThreadSafeMemoryKeystore setup = Make();
  setup.SetValueSizeImpl(index_, 8);
  std::atomic<bool> done{false};
  std::atomic<int> reader_rounds{0};
  std::atomic<int> broken{0};
  RunThreads(4, [&](int t) {
    ThreadSafeMemoryKeystore store = Make();
    if (t == 0) {
      for (int round = 0; round < 40 || reader_rounds < 60; ++round) {
        for (size_t i = static_cast<size_t>(round) % 3; i < kKeys; i += 3) {
          const std::vector<uint8_t> value = PatternBytes(keys[i], static_cast<size_t>(round % 3) * 10);
          store.PushItem(index_, keys[i], value.data(), value.size());
        }
        store.DeleteItem(index_, keys[static_cast<size_t>(round) % kKeys]);
      }
      done = true;
      return;
    }
    if (t == 1) {
      for (int round = 0; !done; ++round) store.SetValueSizeImpl(index_, round % 2 == 0 ? 20 : 10);
      return;
    }
    while (!done) {
      ++reader_rounds;
      const auto view = store.ViewInPlace(index_);
      std::vector<int> visits(keys.size(), 0);
      view.ForEachKeyInAnyOrder(keys, [&](size_t i, uint64_t key) {
        ++visits[i];
        const std::span<const uint8_t> value = view.Find(key);
        const std::vector<uint8_t> seen(value.begin(), value.end());
        if (!seen.empty() && seen != PatternBytes(keys[i], seen.size())) ++broken;
        if (view.HoldsNonEmpty(keys[i]) == seen.empty()) ++broken;
      });
      if (visits != std::vector<int>(keys.size(), 1)) ++broken;
    }
  });
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
