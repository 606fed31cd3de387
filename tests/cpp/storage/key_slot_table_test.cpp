#include "storage/key_slot_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <new>
#include <random>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Every entry the table lists, sorted by key.
std::map<uint64_t, uint32_t> Listed(const KeySlotTable& table) {
  std::map<uint64_t, uint32_t> listed;
  table.ForEach([&](uint64_t key, uint32_t slot) { EXPECT_TRUE(listed.emplace(key, slot).second) << key; });
  return listed;
}

TEST(KeySlotTableTest, ExtremeKeysAreOrdinaryKeys) {
  KeySlotTable table;
  EXPECT_EQ(table.Find(0), KeySlotTable::kNoSlot);
  EXPECT_EQ(table.Erase(0), KeySlotTable::kNoSlot);
  table.Assign(0, 7);
  table.Assign(UINT64_MAX, 0);
  table.Assign(42, 9);
  table.Assign(42, 10);  // replaces
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.Find(0), 7u);
  EXPECT_EQ(table.Find(UINT64_MAX), 0u);
  EXPECT_EQ(table.Find(42), 10u);
  EXPECT_EQ(table.Find(1), KeySlotTable::kNoSlot);
  EXPECT_EQ(table.Erase(0), 7u);
  EXPECT_EQ(table.Find(0), KeySlotTable::kNoSlot);
  EXPECT_EQ(table.Find(UINT64_MAX), 0u);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(42), KeySlotTable::kNoSlot);
}

// Random inserts, overwrites and removals over a small key range (so runs of neighbouring
// entries form, wrap around the array's end and are cut by removals) against std::map.
TEST(KeySlotTableTest, RandomOperationsMatchAnOrderedMap) {
  std::mt19937_64 random(7);
  for (uint64_t key_range : {40u, 3000u}) {
    KeySlotTable table;
    std::map<uint64_t, uint32_t> oracle;
    for (int step = 0; step < 60000; ++step) {
      const uint64_t key = random() % key_range;
      const uint32_t slot = static_cast<uint32_t>(random() % 1000000);
      if (random() % 3 == 0) {
        const auto it = oracle.find(key);
        ASSERT_EQ(table.Erase(key), it == oracle.end() ? KeySlotTable::kNoSlot : it->second) << key;
        if (it != oracle.end()) oracle.erase(it);
      } else {
        table.Assign(key, slot);
        oracle[key] = slot;
      }
      if (step % 997 == 0) {
        ASSERT_EQ(Listed(table), oracle);
      }
    }
    ASSERT_EQ(table.size(), oracle.size());
    for (uint64_t key = 0; key < key_range; ++key) {
      const auto it = oracle.find(key);
      ASSERT_EQ(table.Find(key), it == oracle.end() ? KeySlotTable::kNoSlot : it->second) << key;
    }
  }
}

// Tags ride with their entries: through growth (every entry placed again), through removals
// that shift later entries of a run back, and through reassignments that change only the tag.
TEST(KeySlotTableTest, TagsStayWithTheirKeys) {
  std::mt19937_64 random(11);
  KeySlotTable table;
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> oracle;  // key -> (slot, tag)
  for (int step = 0; step < 40000; ++step) {
    const uint64_t key = random() % 500;
    if (random() % 4 == 0) {
      table.Erase(key);
      oracle.erase(key);
    } else {
      const uint32_t slot = static_cast<uint32_t>(random() % 1000);
      const uint32_t tag = random() % 3 == 0 ? 0u : static_cast<uint32_t>(random());
      table.Assign(key, slot, tag);
      oracle[key] = {slot, tag};
    }
  }
  ASSERT_EQ(table.size(), oracle.size());
  for (uint64_t key = 0; key < 500; ++key) {
    const KeySlotTable::Entry* entry = table.Lookup(key);
    const auto it = oracle.find(key);
    ASSERT_EQ(entry != nullptr, it != oracle.end()) << key;
    if (entry == nullptr) continue;
    EXPECT_EQ(entry->key, key);
    EXPECT_EQ(std::make_pair(entry->slot, entry->tag), it->second) << key;
  }
}

// A table that cannot get the memory to grow stays as it was, and the store that caught the
// bad_alloc goes on reading it: the failed growth used to leave an empty array under the old
// count, and the next lookup read far outside it.
TEST(KeySlotTableTest, GrowthWithoutMemoryLeavesTheTableAsItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit below leaves";
#endif
  constexpr uint64_t kKeys = uint64_t{1} << 19;  // fills an array of 2^20 entries to its half
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    KeySlotTable table;
    for (uint64_t key = 0; key < kKeys; ++key) table.Assign(key, static_cast<uint32_t>(key));
    // The next key asks for 2^21 entries (32 MiB); the process may take 8 MiB more.
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{8} << 20);
    rlimit limit{};
    if (pages == 0 || getrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    limit.rlim_cur = room;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    try {
      table.Assign(kKeys, 0);
      _exit(3);  // the limit did not bite: nothing shown
    } catch (const std::bad_alloc&) {
    }
    bool intact = table.size() == kKeys && table.Find(kKeys) == KeySlotTable::kNoSlot;
    for (uint64_t key = 0; key < kKeys; key += 997) intact = intact && table.Find(key) == key;
    _exit(intact ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the table read outside its array (signal " << WTERMSIG(status) << ")";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: entries lost; 2: no limit could be set; 3: growth did not fail";
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::backing_store
