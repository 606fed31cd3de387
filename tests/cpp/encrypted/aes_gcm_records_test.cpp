/*
 * Checks bulk and single-record AES-GCM encryption and decryption against known answers, an
 * OpenSSL oracle and their own inverse. A record is a 12-byte IV, the ciphertext and a 16-byte
 * tag, so its size is the plaintext size plus 28. The fixed functions take equal-sized rows in one
 * buffer, the variable ones take a vector of records, and DecryptRecord takes a single record.
 * Bulk decryption treats some rows as missing rather than failed and reports failures as one count
 * for the whole call, while DecryptRecord accepts no missing record. The later tests cover how
 * items are split among OpenMP threads and calls made from several threads at once.
 */
#include "encrypted/aes_gcm_records.h"

#include <omp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "encrypted/openssl_oracle.h"
#include "encrypted/parallel_support.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

using testing::Bytes;
using testing::FromHex;
using zelvor::test_support::ThrownMessage;
using zelvor::Array2D;

// The message carries how many items failed and not which ones, so a test that needs the position
// has to tamper with a row it knows.
constexpr const char* kOneFailure = "Decryption failed for 1 items";

// Equal seeds give equal bytes, so a failing test can be repeated exactly. Each byte is the low 8
// bits of one generator output.
Bytes RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Copies the row, so the result stays valid after a temporary matrix passed in is gone.
Bytes RowOf(const Array2D<uint8_t>& matrix, size_t r) { return Bytes(matrix.row(r), matrix.row(r) + matrix.cols); }

// Restores the process-wide OpenMP thread count when a test changes it.
class OmpThreadsGuard {
 public:
  // omp_get_max_threads returns the value that omp_set_num_threads sets, so the destructor can
  // hand it back unchanged. The destructor also runs when an ASSERT leaves the test early, which
  // keeps later tests on the original settings.
  OmpThreadsGuard() : threads_(omp_get_max_threads()), levels_(omp_get_max_active_levels()) {}
  ~OmpThreadsGuard() {
    omp_set_num_threads(threads_);
    omp_set_max_active_levels(levels_);
  }

 private:
  int threads_;
  int levels_;
};

// AES-256-GCM with a zero key and a zero IV: the empty message and 16 zero bytes.
const Bytes32 kZeroKey{};
// 28 bytes: the IV followed directly by the tag, the shortest record there can be.
const Bytes kEmptyRecord = FromHex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
const Bytes kZerosRecord = FromHex(
    "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

TEST(AesGcmRecordsTest, KnownAnswerRecordsDecrypt) {
  // One 44-byte row: 44 - 28 leaves 16 plaintext columns.
  const Array2D<uint8_t> zeros = DecryptItemsFixed(kZerosRecord.data(), 1, kZerosRecord.size(), kZeroKey);
  ASSERT_EQ(zeros.rows, 1u);
  EXPECT_EQ(RowOf(zeros, 0), Bytes(16, 0));
  // A 28-byte record holds no plaintext but is still an item, so the result keeps one row of zero
  // columns.
  const Array2D<uint8_t> empty = DecryptItemsFixed(kEmptyRecord.data(), 1, kEmptyRecord.size(), kZeroKey);
  EXPECT_EQ(empty.rows, 1u);
  EXPECT_EQ(empty.cols, 0u);

  const auto variable = DecryptItemsVariable({kEmptyRecord, kZerosRecord}, kZeroKey);
  EXPECT_EQ(variable, (std::vector<Bytes>{Bytes{}, Bytes(16, 0)}));
  EXPECT_EQ(DecryptRecord(kZerosRecord, kZeroKey), Bytes(16, 0));
  EXPECT_EQ(DecryptRecord(kEmptyRecord, kZeroKey), Bytes{});
}

TEST(AesGcmRecordsTest, FixedRecordsRoundTripAndFollowTheRecordLayout) {
  const Bytes32 key = testing::CountingKey(1);
  constexpr size_t kCount = 37;
  constexpr size_t kItemSize = 13;
  // 37 rows of 13 bytes make 481 bytes. 13 is not a multiple of the AES block, so each row ends in
  // a partial block.
  const Bytes plaintext = RandomBytes(kCount * kItemSize, 1);
  const Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), kCount, kItemSize, key);
  ASSERT_EQ(records.rows, kCount);
  ASSERT_EQ(records.cols, kItemSize + 28);
  for (size_t r = 0; r < kCount; ++r) {
    const Bytes expected(plaintext.begin() + r * kItemSize, plaintext.begin() + (r + 1) * kItemSize);
    // The oracle opens each row by itself. A layout mistake made alike by encryption and
    // decryption would cancel out in the round trip below, but not here.
    EXPECT_EQ(testing::OracleGcmOpen(key, RowOf(records, r)), expected) << "row " << r;
  }
  const Array2D<uint8_t> decrypted = DecryptItemsFixed(records.data, kCount, records.cols, key);
  EXPECT_EQ(Bytes(decrypted.data, decrypted.data + decrypted.size()), plaintext);

  // Fresh IVs: the same rows encrypt differently each time.
  const Array2D<uint8_t> again = EncryptItemsFixed(plaintext.data(), kCount, kItemSize, key);
  EXPECT_NE(RowOf(again, 0), RowOf(records, 0));

  // With no items the pointer may be null and the result has no columns, not 13 + 28 = 41. The
  // next call also shows that a record size of 7, too small for an IV and tag, is accepted when
  // there are no rows.
  EXPECT_EQ(EncryptItemsFixed(nullptr, 0, kItemSize, key).cols, 0u);
  EXPECT_EQ(DecryptItemsFixed(nullptr, 0, 7, key).rows, 0u);
}

TEST(AesGcmRecordsTest, VariableRecordsRoundTripIncludingEmptyPlaintexts) {
  const Bytes32 key = testing::CountingKey(2);
  std::vector<Bytes> plaintexts;
  // 15, 16 and 17 sit around the AES block size, and the empty plaintexts come both first and
  // last. The length doubles as the seed.
  for (size_t length : {0, 1, 15, 16, 17, 1000, 0}) plaintexts.push_back(RandomBytes(length, static_cast<uint32_t>(length)));
  const std::vector<Bytes> records = EncryptItemsVariable(plaintexts, key);
  ASSERT_EQ(records.size(), plaintexts.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].size(), plaintexts[i].size() + 28);
    EXPECT_EQ(testing::OracleGcmOpen(key, records[i]), plaintexts[i]) << "record " << i;
    EXPECT_EQ(DecryptRecord(records[i], key), plaintexts[i]) << "record " << i;
  }
  EXPECT_EQ(DecryptItemsVariable(records, key), plaintexts);
  EXPECT_TRUE(EncryptItemsVariable({}, key).empty());
  EXPECT_TRUE(DecryptItemsVariable({}, key).empty());
}

TEST(AesGcmRecordsTest, OneFlippedBitFailsTheWholeCall) {
  const Bytes32 key = testing::CountingKey(3);
  constexpr size_t kItemSize = 24;
  const Bytes plaintext = RandomBytes(5 * kItemSize, 3);
  const Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), 5, kItemSize, key);
  const size_t record_size = records.cols;
  // A bit of the IV, of the ciphertext and of the tag.
  for (size_t byte : {size_t{0}, size_t{12}, size_t{30}, record_size - 1}) {
    // A new copy for each position keeps exactly one bit wrong at a time and leaves `records`
    // intact for the wrong-key check at the end.
    Array2D<uint8_t> tampered = records.Clone();
    tampered.row(3)[byte] ^= 0x10;
    EXPECT_EQ(ThrownMessage<std::runtime_error>(
                  [&] { (void)DecryptItemsFixed(tampered.data, 5, record_size, key); }),
              kOneFailure)
        << "byte " << byte;
    const Bytes tampered_row = RowOf(tampered, 3);
    // An intact record goes first, so the count of 1 shows that only the changed one is counted,
    // although the call as a whole throws.
    EXPECT_EQ(ThrownMessage<std::runtime_error>(
                  [&] { (void)DecryptItemsVariable({RowOf(records, 0), tampered_row}, key); }),
              kOneFailure);
    EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)DecryptRecord(tampered_row, key); }), kOneFailure);
  }
  // With the wrong key each of the five rows fails. A count of 5 means that decryption goes on
  // past the first failure.
  EXPECT_EQ(ThrownMessage<std::runtime_error>(
                [&] { (void)DecryptItemsFixed(records.data, 5, record_size, testing::CountingKey(4)); }),
            "Decryption failed for 5 items");
}

TEST(AesGcmRecordsTest, FailedDecryptionLeavesNoPlaintextInTheCallersRows) {
  const Bytes32 key = testing::CountingKey(5);
  constexpr size_t kItemSize = 16;
  constexpr size_t kStride = 20;
  const Bytes plaintext = RandomBytes(4 * kItemSize, 5);
  Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), 4, kItemSize, key);
  std::memset(records.row(1), 0, records.cols);  // missing row
  // Byte 20 is the ninth ciphertext byte, after the 12 of the IV.
  records.row(2)[20] ^= 1;                       // fails its tag
  // 0xee marks bytes nobody wrote. The stride of 20 leaves four such bytes after each 16-byte
  // plaintext.
  Bytes output(4 * kStride, 0xee);
  EXPECT_EQ(ThrownMessage<std::runtime_error>(
                [&] { DecryptItemsFixedInto(records.data, 4, records.cols, key, output.data(), kStride); }),
            kOneFailure);
  for (size_t r = 0; r < 4; ++r) {
    // Rows 0 and 3 are intact, yet they must read as zeros too: one failed row takes back the
    // plaintext of the whole call. The four bytes between rows must stay 0xee, so the clearing may
    // not run over the full stride.
    const uint8_t expected_plaintext_byte = r == 1 ? 0xee : 0x00;  // the missing row is never written
    for (size_t c = 0; c < kStride; ++c) {
      ASSERT_EQ(output[r * kStride + c], c < kItemSize ? expected_plaintext_byte : 0xee) << r << "," << c;
    }
  }
}

TEST(AesGcmRecordsTest, ZeroPrefixedRowsAreMissingOnlyForBulkDecryption) {
  const Bytes32 key = testing::CountingKey(6);
  const Bytes plaintext = RandomBytes(3 * 16, 6);
  Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), 3, 16, key);
  // 16 bytes cover the IV and the first 4 ciphertext bytes, which is all that marks a row as
  // missing; the nonzero tag does not matter.
  std::memset(records.row(1), 0, 16);  // the rest of the row keeps its bytes

  const Array2D<uint8_t> decrypted = DecryptItemsFixed(records.data, 3, records.cols, key);
  EXPECT_EQ(RowOf(decrypted, 0), Bytes(plaintext.begin(), plaintext.begin() + 16));
  EXPECT_EQ(RowOf(decrypted, 1), Bytes(16, 0));
  EXPECT_EQ(RowOf(decrypted, 2), Bytes(plaintext.begin() + 32, plaintext.end()));

  // Here the missing row keeps what the caller's buffer held, whereas the matrix returned above
  // has zeros there. A caller of the Into form must therefore fill its buffer beforehand.
  Bytes into(3 * 16, 0xab);
  DecryptItemsFixedInto(records.data, 3, records.cols, key, into.data(), 16);
  EXPECT_EQ(Bytes(into.begin() + 16, into.begin() + 32), Bytes(16, 0xab));

  // A genuine record can start with 16 zero bytes: a zero IV and a plaintext whose first 4
  // bytes equal the first keystream bytes. Bulk decryption reads it as missing; the strict
  // form authenticates it and returns the real plaintext.
  Bytes secret = FromHex("cea7403d");  // AES-256-GCM keystream start for a zero key and IV
  // The first 4 bytes cancel the keystream, and the other 12 encrypt to whatever follows the zero
  // prefix.
  secret.resize(16, 0x42);
  const Bytes zero_prefixed = testing::OracleGcmSeal(kZeroKey, Bytes(12, 0), secret);
  // Without this prefix the next two checks would exercise an ordinary record and prove nothing
  // about missing rows.
  ASSERT_EQ(Bytes(zero_prefixed.begin(), zero_prefixed.begin() + 16), Bytes(16, 0));
  EXPECT_EQ(RowOf(DecryptItemsFixed(zero_prefixed.data(), 1, zero_prefixed.size(), kZeroKey), 0), Bytes(16, 0));
  EXPECT_EQ(DecryptRecord(zero_prefixed, kZeroKey), secret);
  // And a forged zero-prefixed record passes bulk decryption but never the strict form.
  Bytes forged(16 + 28, 0);
  forged.back() = 1;
  EXPECT_NO_THROW((void)DecryptItemsFixed(forged.data(), 1, forged.size(), kZeroKey));
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)DecryptRecord(forged, kZeroKey); }), kOneFailure);
}

TEST(AesGcmRecordsTest, SizeAndStrideErrors) {
  const Bytes32 key = testing::CountingKey(7);
  // One byte less than the 28 that the IV and tag take.
  const Bytes short_record(27, 1);
  Bytes output(64);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)DecryptItemsFixed(short_record.data(), 1, 27, key); }),
            "Encrypted payload size too small");
  EXPECT_EQ(ThrownMessage<std::runtime_error>(
                [&] { DecryptItemsFixedInto(short_record.data(), 1, 27, key, output.data(), 64); }),
            "Encrypted payload size too small");
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)DecryptRecord(Bytes{}, key); }),
            "Encrypted payload size too small");

  const Bytes plaintext = RandomBytes(32, 7);
  const Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), 2, 16, key);  // 44-byte records
  // The plaintext is 44 - 28 = 16 bytes, so a stride of 15 would make rows overlap. A stride of
  // exactly 16 is accepted below and packs the rows without gaps.
  EXPECT_EQ(ThrownMessage<std::runtime_error>(
                [&] { DecryptItemsFixedInto(records.data, 2, 44, key, output.data(), 15); }),
            "Output row stride too small for plaintext size");
  DecryptItemsFixedInto(records.data, 2, 44, key, output.data(), 16);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 32), plaintext);
  // count 0 checks nothing.
  EXPECT_NO_THROW(DecryptItemsFixedInto(nullptr, 0, 0, key, nullptr, 0));

  // Variable records: empty is missing, 1 to 27 bytes is a failed item.
  EXPECT_EQ(ThrownMessage<std::runtime_error>(
                [&] { (void)DecryptItemsVariable({Bytes(1, 9), Bytes{}, Bytes(27, 9)}, key); }),
            "Decryption failed for 2 items");
  // A missing record comes back as an empty plaintext, the same result as a genuine record of an
  // empty message, so the caller cannot tell the two apart from the output.
  EXPECT_EQ(DecryptItemsVariable({Bytes{}}, key), std::vector<Bytes>{Bytes{}});
}

TEST(AesGcmRecordsTest, ThreadChunksAreContiguousAndCoverEveryItem) {
  // Sizes are rounded up: 10 items for 4 threads give chunks of 3, and the last thread gets the
  // remaining 1. Entries of `sizes` past `threads` are not read.
  const struct {
    size_t n;
    size_t threads;
    std::array<size_t, 4> sizes;
  } cases[] = {{10, 4, {3, 3, 3, 1}}, {2, 4, {1, 1, 0, 0}}, {0, 3, {0, 0, 0}}, {8, 1, {8}}, {9, 3, {3, 3, 3}}};
  for (const auto& c : cases) {
    size_t expected_begin = 0;
    for (size_t t = 0; t < c.threads; ++t) {
      const ItemRange range = ChunkForThread(t, c.threads, c.n);
      EXPECT_EQ(range.end - range.begin, c.sizes[t]) << "n " << c.n << " thread " << t;
      // An empty chunk may begin anywhere, so only its size is checked. For the others, starting
      // where the previous chunk ended rules out gaps and overlaps.
      if (range.begin < range.end) {
        EXPECT_EQ(range.begin, expected_begin);
      }
      expected_begin = range.end;
    }
  }
}

TEST(AesGcmRecordsTest, EveryItemIsProcessedWhateverTheTeamSize) {
  OmpThreadsGuard guard;
  const Bytes32 key = testing::CountingKey(8);
  // Returns a bool instead of asserting, so that threads inside the parallel region below can add
  // up their failures. Opening each row with the oracle first catches an item that encryption
  // skipped.
  const auto round_trip = [&](size_t count) {
    const Bytes plaintext = RandomBytes(count * 8, static_cast<uint32_t>(count));
    const Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), count, 8, key);
    for (size_t r = 0; r < count; ++r) {
      if (testing::OracleGcmOpen(key, RowOf(records, r)) != Bytes(plaintext.begin() + r * 8, plaintext.begin() + (r + 1) * 8)) {
        return false;
      }
    }
    const Array2D<uint8_t> decrypted = DecryptItemsFixed(records.data, count, records.cols, key);
    return Bytes(decrypted.data, decrypted.data + decrypted.size()) == plaintext;
  };
  // Called from inside a parallel region the inner region gets one thread, fewer than the
  // thread count the caller's thread reports; no item may be left unencrypted.
  omp_set_num_threads(4);
  omp_set_max_active_levels(1);
  // Each of the two threads runs its own round trip on a private counter, and the reduction adds
  // the counters up.
  int failures = 0;
#pragma omp parallel num_threads(2) reduction(+ : failures)
  failures += round_trip(10) ? 0 : 1;
  EXPECT_EQ(failures, 0);

  // Growing team sizes: a shrinking team ends OpenMP threads, and a thread still ending
  // when the process exits shows its OpenSSL thread state as a leak.
  for (int threads : {1, 3, 4, 8}) {
    omp_set_num_threads(threads);
    // The counts lie below, at and above the team sizes: one item leaves most of a team of 8 idle,
    // and 10 or 33 items do not divide evenly among 8.
    for (size_t count : {1, 2, 7, 10, 33}) EXPECT_TRUE(round_trip(count)) << threads << " threads, " << count << " items";
  }
}

TEST(AesGcmRecordsConcurrentTest, CallsFromFourThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start and written by each thread in its own element, so no lock is
  // needed; it is read only after the joins.
  std::vector<int> successes(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &successes] {
      const Bytes32 key = testing::CountingKey(static_cast<uint8_t>(10 + t));
      for (int round = 0; round < 20; ++round) {
        // Rounds stay below 100, so each thread and round has its own seed: thread 3 in round 19
        // uses 319.
        const Bytes plaintext = RandomBytes(50 * 12, static_cast<uint32_t>(t * 100 + round));
        const Array2D<uint8_t> records = EncryptItemsFixed(plaintext.data(), 50, 12, key);
        const Array2D<uint8_t> decrypted = DecryptItemsFixed(records.data, 50, records.cols, key);
        const std::vector<Bytes> variable = EncryptItemsVariable({plaintext, Bytes{}}, key);
        const bool fixed_ok = Bytes(decrypted.data, decrypted.data + decrypted.size()) == plaintext;
        const bool variable_ok = DecryptItemsVariable(variable, key) == std::vector<Bytes>{plaintext, Bytes{}};
        successes[t] += fixed_ok && variable_ok ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(successes, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::cryptography
