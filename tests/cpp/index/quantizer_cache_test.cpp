/*
 * Follows a quantizer set into the cache and back: serialization to a flat image, sealing of that
 * image into fixed-size encrypted records, storage under an entry key, and opening into codebooks
 * again. Tests build sets with known values or an exact image size, send them through and compare
 * with SameSet. The image and sealing layers are checked first, then the cache above them, then
 * one cache shared by several threads. A Get that cannot open its entry yields an empty set
 * pointer and drops the entry.
 */
#include "index/quantizer_cache.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "index/quantizer_image.h"
#include "index/quantizer_seal.h"
#include "index/quantizer_test_sets.h"

namespace zelvor {
namespace {

using testing::CountingCodebook;
using testing::SameSet;
using testing::SampleSet;

constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The 29 bytes not listed are zero, and the key differs from kKey from the first byte on.
constexpr std::array<uint8_t, 32> kOtherKey = {32, 31, 30};

const QuantizerCacheKey kEntry{"rocksdb:/a", "products"};

// A set whose image is exactly `bytes` long (a multiple of 4, at least 76): one coarse
// codebook of one column whose values fill the image after the 64-byte header area.
QuantizerSet SetWithImageSize(uint64_t bytes) {
  QuantizerSet set;
  // For 65,540 bytes this gives (65540 - 64) / 4 = 16,369 rows of one column. Below 64 the
  // unsigned subtraction would wrap around.
  set.coarse.push_back(CountingCodebook(static_cast<int32_t>((bytes - 64) / 4), 1, 0.5f));
  return set;
}

TEST(QuantizerImageTest, LayoutOfHeaderAndAlignedCodebook) {
  // With no codebook to align, the image is just three 4-byte list counts, without padding up to
  // byte 64.
  EXPECT_EQ(SerializeQuantizerImage(QuantizerSet{}).size(), 12u);

  QuantizerSet set;
  set.coarse.push_back(CountingCodebook(3, 5, 1.0f));
  const std::vector<uint8_t> image = SerializeQuantizerImage(set);
  ASSERT_EQ(image.size(), 64u + 15 * 4);
  // The three list counts (one coarse codebook, nothing else) are followed by 3, 3 and 5 for the
  // codebook. These 24 bytes leave 40 bytes of padding before the values at 64, and the 15 floats
  // end the image at 124.
  const uint32_t header[6] = {1, 0, 0, 3, 3, 5};
  EXPECT_EQ(std::memcmp(image.data(), header, sizeof header), 0);
  for (size_t i = sizeof header; i < 64; ++i) ASSERT_EQ(image[i], 0) << "padding byte " << i;
  float first = 0;
  // Copying the bytes out avoids reading a byte buffer through a float pointer.
  std::memcpy(&first, image.data() + 64, sizeof first);
  EXPECT_EQ(first, 1.0f);
}

TEST(QuantizerSealTest, UntrainedSetIsOneRecordAndOpensToEmptyLists) {
  const SealedQuantizers sealed = SealQuantizers(kKey, QuantizerSet{});
  EXPECT_EQ(sealed.plaintext_size, 12u);
  EXPECT_EQ(sealed.chunk_count, 1u);
  // A 12-byte image still takes a full record: 12 bytes of IV, 65,536 of padded ciphertext and 16
  // of tag make 65,564.
  EXPECT_EQ(sealed.blob.size(), 65564u);
  const auto opened = OpenQuantizers(kKey, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(QuantizerSealTest, ImagesAroundTheChunkBoundaryRoundTrip) {
  // Image sizes are whole 4-byte values, so 65,536 and 65,540 bytes are the two sides of the
  // chunk boundary.
  for (const uint64_t bytes : {65532u, 65536u, 65540u, 3u * 65536u + 4u}) {
    SCOPED_TRACE(bytes);
    const QuantizerSet set = SetWithImageSize(bytes);
    const SealedQuantizers sealed = SealQuantizers(kKey, set);
    EXPECT_EQ(sealed.plaintext_size, bytes);
    // Rounds up to whole chunks: 65,532 and 65,536 bytes give 1, 65,540 gives 2 and 196,612 gives
    // 4.
    EXPECT_EQ(sealed.chunk_count, (bytes + 65535) / 65536);
    EXPECT_EQ(sealed.blob.size(), sealed.chunk_count * SealedQuantizers::kRecordSize);
    const auto opened = OpenQuantizers(kKey, sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(SameSet(*opened, set));
  }
}

// The OpenMP runtime may hand a region fewer threads than it was asked for: always inside a
// region of the caller's own while nesting is off, and under OMP_THREAD_LIMIT or OMP_DYNAMIC.
// Every chunk must be opened all the same, or the set is parsed from whatever the buffer held.
TEST(QuantizerSealTest, EveryChunkOpensWhenTheTeamIsSmallerThanAskedFor) {
  // The image fills all eight chunks to the last byte, so a chunk left unopened would show up as
  // wrong values.
  const QuantizerSet set = SetWithImageSize(8 * 65536);
  const SealedQuantizers sealed = SealQuantizers(kKey, set);
  ASSERT_EQ(sealed.chunk_count, 8u);
  const int saved_levels = omp_get_max_active_levels();
  // With one active level, a parallel region started inside the outer one runs on a single thread,
  // however many it asks for.
  omp_set_max_active_levels(1);
  std::unique_ptr<QuantizerSet> opened;
  int inner_threads_asked = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    {
      // Read inside the region, because this is the team size a nested region would request by
      // default.
      inner_threads_asked = omp_get_max_threads();
      opened = OpenQuantizers(kKey, sealed);
    }
  }
  // Restored before the assertions below, which return from the function on failure and would
  // otherwise leave later tests with nesting off.
  omp_set_max_active_levels(saved_levels);
  if (inner_threads_asked < 2) GTEST_SKIP() << "one OpenMP thread: every team is as large as asked for";
  ASSERT_TRUE(opened);
  EXPECT_TRUE(SameSet(*opened, set));
}

TEST(QuantizerSealTest, OpenedCodebooksAreAlignedWindowsIntoTheBacking) {
  const QuantizerSet set = SampleSet(1.0f);
  const auto opened = OpenQuantizers(kKey, SealQuantizers(kKey, set));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(SameSet(*opened, set));
  const uint8_t* begin = opened->backing.data;
  const uint8_t* end = begin + opened->backing.size();
  for (const auto* list : {&opened->coarse, &opened->pq}) {
    for (const auto& codebook : *list) {
      const auto* values = reinterpret_cast<const uint8_t*>(codebook.centroids.data);
      EXPECT_GE(values, begin);
      EXPECT_LT(values, end);
      // Offsets in the image are multiples of 64, so this also requires the backing buffer itself
      // to start on a 64-byte boundary.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(values) % 64, 0u);
      EXPECT_EQ(codebook.centroids.owner, opened->backing.owner);
    }
  }
}

// An opened set keeps its decrypted image as backing for as long as the set lives; the scalar
// quantizers' values are copied out of it, so wiping the copies alone left the image's.
TEST(QuantizerSealTest, WipeLeavesNothingOfTheOpenedImage) {
  const auto opened = OpenQuantizers(kKey, SealQuantizers(kKey, SampleSet(1.0f)));
  ASSERT_TRUE(opened);
  // Guards the case itself: without a scalar quantizer, the copied values would not be covered.
  ASSERT_FALSE(opened->sq.empty());
  opened->Wipe();
  const uint8_t* image = opened->backing.data;
  // Wiping must clear the buffer in place and keep it attached, or there would be nothing to
  // inspect.
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(std::all_of(image, image + opened->backing.size(), [](uint8_t byte) { return byte == 0; }));
}

TEST(QuantizerSealTest, IvsDifferPerChunkAndPerSeal) {
  const QuantizerSet set = SetWithImageSize(2 * 65536);
  const SealedQuantizers a = SealQuantizers(kKey, set);
  const SealedQuantizers b = SealQuantizers(kKey, set);
  ASSERT_EQ(a.chunk_count, 2u);
  // Each record starts with its 12-byte IV. This compares two chunks of one seal; the next line
  // compares the same chunk of two seals made from equal input under the same key.
  EXPECT_NE(std::memcmp(a.blob.data(), a.blob.data() + SealedQuantizers::kRecordSize, 12), 0);
  EXPECT_NE(std::memcmp(a.blob.data(), b.blob.data(), 12), 0);
}

TEST(QuantizerCacheTest, PutGetRemove) {
  QuantizerCache cache;
  EXPECT_FALSE(cache.Get(kEntry, kKey).set);
  cache.Put(kEntry, kKey, SampleSet(1.0f), {3, true});
  // A second Put under the same entry key replaces both the set and its stamp.
  cache.Put(kEntry, kKey, SampleSet(2.0f), {4, true});
  CachedQuantizers hit = cache.Get(kEntry, kKey);
  ASSERT_TRUE(hit.set);
  EXPECT_TRUE(SameSet(*hit.set, SampleSet(2.0f)));
  EXPECT_EQ(hit.stamp, (QuantizerStamp{4, true}));

  const QuantizerCacheKey other{"rocksdb:/a", "other"};
  cache.Put(other, kKey, SampleSet(3.0f), {});
  // Removing an absent name must be harmless and leave the entries of the same store alone.
  cache.Remove({"rocksdb:/a", "absent"});
  EXPECT_TRUE(cache.Contains(kEntry));
  EXPECT_TRUE(cache.Contains(other));
  cache.Remove(kEntry);
  EXPECT_FALSE(cache.Contains(kEntry));
  EXPECT_FALSE(cache.Get(kEntry, kKey).set);
  EXPECT_TRUE(cache.Contains(other));
}

TEST(QuantizerCacheTest, SameNameInTwoStoresKeepsTwoEntries) {
  QuantizerCache cache;
  const QuantizerCacheKey first{"rocksdb:/one", "idx"};
  const QuantizerCacheKey second{"rocksdb:/two", "idx"};
  cache.Put(first, kKey, SampleSet(1.0f), {1, true});
  cache.Put(second, kKey, SampleSet(9.0f), {1, true});
  // Both entries carry the same stamp, so only the values can tell them apart.
  EXPECT_TRUE(SameSet(*cache.Get(first, kKey).set, SampleSet(1.0f)));
  EXPECT_TRUE(SameSet(*cache.Get(second, kKey).set, SampleSet(9.0f)));
}

TEST(QuantizerCacheTest, WrongKeyMissesAndRemovesTheEntry) {
  QuantizerCache cache;
  cache.Put(kEntry, kKey, SampleSet(1.0f), {});
  EXPECT_FALSE(cache.Get(kEntry, kOtherKey).set);
  EXPECT_FALSE(cache.Contains(kEntry));
  // Even the right key misses now, since the failed open has already dropped the entry.
  EXPECT_FALSE(cache.Get(kEntry, kKey).set);
}

TEST(QuantizerCacheTest, AnyFlippedByteMissesAndRemovesTheEntry) {
  const QuantizerSet set = SetWithImageSize(65540);  // two records
  const SealedQuantizers good = SealQuantizers(kKey, set);
  // Offsets 0, 12 and 65,563 hit the first IV byte, the first ciphertext byte and the last tag
  // byte. The second record holds only 4 image bytes, so ciphertext offset 60,000 lies in its
  // padding, which must be authenticated too.
  const uint64_t record = SealedQuantizers::kRecordSize;
  // IV, ciphertext and tag of the first record; ciphertext padding of the second.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{12}, uint64_t{5000}, record - 1, record + 12 + 60000}) {
    SCOPED_TRACE(offset);
    QuantizerCache cache;
    SealedQuantizers damaged = good;
    damaged.blob[offset] ^= 0x01;
    // PutSealed stores the record as given, so the damage is first met when Get opens it.
    cache.PutSealed(kEntry, std::make_shared<const SealedQuantizers>(std::move(damaged)), {});
    EXPECT_FALSE(cache.Get(kEntry, kKey).set);
    EXPECT_FALSE(cache.Contains(kEntry));
  }
}

TEST(QuantizerCacheConcurrentTest, GetsDuringPutsSeeWholeSets) {
  QuantizerCache cache;
  const QuantizerSet a = SampleSet(1.0f);
  const QuantizerSet b = SampleSet(50.0f);
  // Stored before any reader starts and later only replaced, never removed, so every miss counts
  // as a failure.
  cache.Put(kEntry, kKey, a, {1, true});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        CachedQuantizers hit = cache.Get(kEntry, kKey);
        if (!hit.set) {
          misses.fetch_add(1);
          continue;
        }
        // Stamp and values must come from the same Put: version 1 belongs to a and version 2 to b.
        // A set paired with the other's stamp counts as torn.
        const bool is_a = hit.stamp.quantizer_version == 1 && SameSet(*hit.set, a);
        const bool is_b = hit.stamp.quantizer_version == 2 && SameSet(*hit.set, b);
        if (!is_a && !is_b) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    cache.Put(kEntry, kKey, (i % 2 == 0) ? b : a, {(i % 2 == 0) ? 2 : 1, true});
    // Adding and removing an unrelated entry changes the cache's contents while readers look up
    // kEntry.
    cache.Put({"rocksdb:/other", "x"}, kKey, a, {});
    cache.Remove({"rocksdb:/other", "x"});
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace zelvor
