// The S3 store's stored formats, checked against bytes written out by hand: object names,
// slabs, slab ids and tombstone objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote_storage/s3_object_names.h"
#include "remote_storage/s3_slabs.h"
#include "remote_storage/s3_tombstones.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::DecodeTombstones;
using internal::backing_store::EncodeTombstones;
using internal::backing_store::GenerateSlabId;
using internal::backing_store::PackVariableSlab;
using internal::backing_store::S3ObjectNames;
using internal::backing_store::TombstoneSet;
using internal::backing_store::ToHexString;
using internal::backing_store::UnpackVariableSlab;
using Bytes = std::vector<uint8_t>;

TEST(S3LayoutTest, ObjectNames) {
  EXPECT_EQ(ToHexString(0), "0000000000000000");
  EXPECT_EQ(ToHexString(0xABC), "0000000000000abc");
  EXPECT_EQ(ToHexString(~0ULL), "ffffffffffffffff");

  // Index 7 in the vectors role (3) is key space 10.
  const S3ObjectNames names("tenant/", BackingStoreType::Vectors);
  EXPECT_EQ(names.DataKey(7, 258), "tenant/data/000000000000000a/0000000000000102");
  EXPECT_EQ(names.MapKey(7, ~0ULL), "tenant/map/000000000000000a/ffffffffffffffff");
  EXPECT_EQ(names.SlabKey(7, 0x1234), "tenant/slab/000000000000000a/0000000000001234");
  EXPECT_EQ(names.SlabPrefix(7), "tenant/slab/000000000000000a/");
  EXPECT_EQ(names.TombstoneKey(7), "tenant/tombstones/000000000000000a");
  EXPECT_EQ(names.ConfigKey("docs.zvs"), "tenant/config/docs.zvs");
  // The key space wraps, as in every store: index 2^64-1 in role config is space 0.
  EXPECT_EQ(S3ObjectNames("", BackingStoreType::Config).TombstoneKey(~0ULL), "tombstones/0000000000000000");
}

TEST(S3LayoutTest, SlabBytes) {
  const std::vector<uint64_t> keys = {99, 0x0102030405060708ULL, 5, 77};
  const std::vector<Bytes> values = {{9}, {0xAA, 0xBB}, {}, {1}};
  const Bytes slab = PackVariableSlab(keys, values, 1, 2);  // entries 1 and 2 only
  const Bytes expected = {
      2, 0, 0, 0,                                            // two entries
      8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0,                    // key, 2 bytes
      5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                    // key 5, empty value
      0xAA, 0xBB};
  EXPECT_EQ(slab, expected);

  // Unpacking appends, and ignores bytes after the data.
  std::vector<uint64_t> read_keys = {1};
  std::vector<Bytes> read_values = {{1}};
  Bytes padded = slab;
  padded.push_back(0xEE);
  UnpackVariableSlab(padded, read_keys, read_values);
  EXPECT_EQ(read_keys, (std::vector<uint64_t>{1, 0x0102030405060708ULL, 5}));
  EXPECT_EQ(read_values, (std::vector<Bytes>{{1}, {0xAA, 0xBB}, {}}));
}

TEST(S3LayoutTest, MalformedSlabsAreRefusedWithoutAppending) {
  const Bytes two_entries_short_index = {2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const Bytes overrunning_lengths = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0xAA, 0xBB};
  const Bytes huge_count = {0xFF, 0xFF, 0xFF, 0xFF, 0};
  const struct {
    Bytes slab;
    std::string message;
  } cases[] = {
      {{1, 0, 0}, "Invalid variable slab data: too small for header"},
      {{}, "Invalid variable slab data: too small for header"},
      {two_entries_short_index, "Invalid variable slab data: truncated index section (expected 24 bytes for 2 entries)"},
      {huge_count,
       "Invalid variable slab data: truncated index section (expected 51539607540 bytes for 4294967295 entries)"},
      {overrunning_lengths, "Invalid variable slab data: truncated data section (expected 5 bytes)"},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> keys;
    std::vector<Bytes> values;
    try {
      UnpackVariableSlab(c.slab, keys, values);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(values.empty());
  }
}

TEST(S3LayoutTest, SlabIdsCarryTheTimeAboveTheSeedAndOnlyGrow) {
  // A time in the past: the ids this process makes afterwards by the system clock must not
  // be held back to follow these.
  constexpr uint64_t kSecond = 1 << 16;  // clock ticks
  uint64_t now = 1'700'000'000 * kSecond + kSecond / 2;
  const auto clock = [&] { return now; };
  std::vector<uint64_t> ids = {GenerateSlabId(clock), GenerateSlabId(clock)};
  EXPECT_EQ(ids[0] >> 32, 1'700'000'000u);
  EXPECT_EQ(ids[0] >> 16, now);
  now += 10;
  ids.push_back(GenerateSlabId(clock));
  EXPECT_EQ(ids[2] >> 16, now) << "a tick later, within the same second";
  // A clock stepped back never yields an id that sorts before an earlier one.
  now -= 100 * kSecond;
  ids.push_back(GenerateSlabId(clock));
  EXPECT_EQ(ids[3] >> 16, now + 100 * kSecond + 1);
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_LT(ToHexString(ids[i - 1]), ToHexString(ids[i]));  // name order is id order
    EXPECT_EQ(ids[i] & 0xFFFF, ids[0] & 0xFFFF) << "one seed per process";
  }
  // More ids at one instant than a second has ticks: each takes the next tick, so a key
  // pushed again right after still gets the later slab.
  for (int i = 0; i < 0x10001; ++i) {
    const uint64_t id = GenerateSlabId(clock);
    ASSERT_LT(ids.back(), id) << "after " << i << " ids at one instant";
    ids.back() = id;
  }
  // The system clock: today's seconds.
  const uint64_t id = GenerateSlabId();
  EXPECT_GT(id >> 32, 1'700'000'000u);
  EXPECT_LT(ids.back(), id);
}

TEST(S3LayoutTest, TombstoneObjects) {
  const Bytes one_key = {1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(EncodeTombstones({0x10}), one_key);
  EXPECT_EQ(DecodeTombstones(one_key), TombstoneSet{0x10});
  EXPECT_EQ(EncodeTombstones({}), Bytes(8, 0));

  TombstoneSet many;
  for (uint64_t k = 0; k < 300; ++k) many.insert(k * 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(DecodeTombstones(EncodeTombstones(many)), many);

  // An object promising more keys than it holds, or too short for its count, is no set.
  Bytes promising_two = one_key;
  promising_two[0] = 2;
  EXPECT_TRUE(DecodeTombstones(promising_two).empty());
  EXPECT_TRUE(DecodeTombstones({1, 0, 0}).empty());
  Bytes huge_count(16, 0xFF);
  EXPECT_TRUE(DecodeTombstones(huge_count).empty());
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
