/*
 * Turns byte strings into self-contained encrypted records and back, in bulk across OpenMP threads
 * or one at a time. A bulk call sizes its outer result first, then SumFailureCounts gives each
 * thread a contiguous range; the worker makes its own cipher context, writes only the items of
 * that range and returns a failure count. Encryption throws on a non-zero sum, while bulk
 * decryption runs through DecryptOrWipe, which clears the output before throwing. RecordOpener and
 * DecryptRecord stay on the calling thread, ignore the missing-row rule and do their own wiping.
 */
#include "encrypted/aes_gcm_records.h"

#include <omp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/parallel_errors.h"
#include "encrypted/aes_gcm.h"
#include "encrypted/log_and_throw.h"
#include "encrypted/parallel_support.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

using zelvor::Array2D;

// Stores hand back zero rows for keys they do not hold; 16 zero bytes (the IV and the
// first ciphertext bytes) never occur in a real record in practice.
constexpr size_t kMissingRowPrefix = 16;

// Reads 16 bytes without a length, which is in bounds because the fixed-row callers have already
// required records of at least 28 bytes.
bool IsMissingRow(const uint8_t* record) {
  return std::all_of(record, record + kMissingRowPrefix, [](uint8_t byte) { return byte == 0; });
}

// `record` needs room for length + 28 bytes. For a 100-byte plaintext the IV lands at 0, the
// ciphertext at 12 and the tag at 112, 128 bytes in all.
bool SealRecord(EVP_CIPHER_CTX* context, const uint8_t* iv, const uint8_t* plaintext, size_t length,
                uint8_t* record) {
  std::memcpy(record, iv, kGcmIvSize);
  uint8_t* ciphertext = record + kGcmIvSize;
  return GcmSeal(context, record, plaintext, length, ciphertext, ciphertext + length);
}

// REQUIRES: record_size >= kRecordOverhead.
bool OpenRecord(EVP_CIPHER_CTX* context, const uint8_t* record, size_t record_size, uint8_t* plaintext) {
  // Unsigned subtraction: a record shorter than 28 bytes would wrap to a huge length, hence the
  // precondition. A 128-byte record gives length 100.
  const size_t length = record_size - kRecordOverhead;
  const uint8_t* ciphertext = record + kGcmIvSize;
  return GcmOpen(context, record, ciphertext, length, ciphertext + length, plaintext);
}

// The IVs of `count` items, 12 bytes each; false when the random source fails.
bool DrawIvs(size_t count, std::vector<uint8_t>& ivs) {
  ivs.assign(count * kGcmIvSize, 0);
  for (size_t offset = 0; offset < ivs.size();) {
    // RAND_bytes takes an int count, so a large draw is split. With a 32-bit int, 250,000,000
    // items need 3,000,000,000 bytes, drawn as 2,147,483,647 and then 852,516,353.
    const size_t piece = std::min<size_t>(ivs.size() - offset, INT_MAX);
    if (RAND_bytes(ivs.data() + offset, static_cast<int>(piece)) != 1) return false;
    offset += piece;
  }
  return true;
}

// Runs worker(range) -> failure count on every thread of one region over the contiguous
// chunks of n items and sums the counts. The chunks follow the team that actually runs
// (a nested or limited region may get fewer threads than asked for), so no item is ever
// left out. An exception thrown by a worker is rethrown here after the region.
template <typename Worker>
uint64_t SumFailureCounts(size_t n, const Worker& worker) {
  uint64_t failures = 0;
  zelvor::ParallelErrors errors(zelvor::AfterFailure::RunRest);
  const int threads = omp_get_max_threads();
#pragma omp parallel num_threads(threads) reduction(+ : failures)
  {
    const ItemRange range = ChunkForThread(static_cast<size_t>(omp_get_thread_num()),
                                           static_cast<size_t>(omp_get_num_threads()), n);
    // The reduction gives each thread a private `failures`, so the addition needs no lock. An
    // exception must not leave an OpenMP region, so errors.Run wraps the worker. A thread with an
    // empty range skips the worker and its set-up.
    if (range.begin < range.end) errors.Run([&] { failures += worker(range); });
  }
  errors.RethrowIfAny();
  return failures;
}

[[noreturn]] void ThrowEncryptionFailed(uint64_t failures) {
  const std::string message = "Encryption failed for " + std::to_string(failures) + " items";
  LogAndThrow<std::runtime_error>(message, message);
}

// Runs the decryption workers over n items. When any item fails (or a worker throws), the
// plaintext already written is wiped before the failure reaches the caller.
template <typename Worker, typename Wipe>
void DecryptOrWipe(size_t n, const Worker& worker, const Wipe& wipe) {
  uint64_t failures = 0;
  // The parallel region has ended before either wipe below runs, so no thread is still writing to
  // the output being cleared.
  try {
    failures = SumFailureCounts(n, worker);
  } catch (...) {
    wipe();
    throw;
  }
  if (failures > 0) {
    wipe();
    ThrowDecryptionFailed(failures);
  }
}

uint64_t EncryptItemsFixedWorker(const uint8_t* data, ItemRange range, size_t item_size, const Bytes32& key,
                                 Array2D<uint8_t>& records) {
  std::vector<uint8_t> ivs;
  if (!DrawIvs(range.end - range.begin, ivs)) return range.end - range.begin;
  const CipherContext context = NewGcmContext(key, /*encrypt=*/true);
  if (!context) return 1;
  uint64_t failures = 0;
  for (size_t i = range.begin; i < range.end; ++i) {
    // IVs are indexed from the start of the range, not of the batch: in a range starting at 250,
    // item 252 uses bytes 24 to 35.
    const uint8_t* iv = &ivs[(i - range.begin) * kGcmIvSize];
    if (!SealRecord(context.get(), iv, data + i * item_size, item_size, records.row(i))) ++failures;
  }
  return failures;
}

uint64_t EncryptItemsVariableWorker(const std::vector<std::vector<uint8_t>>& plaintexts, ItemRange range,
                                    const Bytes32& key, std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> ivs;
  if (!DrawIvs(range.end - range.begin, ivs)) return range.end - range.begin;
  const CipherContext context = NewGcmContext(key, /*encrypt=*/true);
  if (!context) return 1;
  uint64_t failures = 0;
  for (size_t i = range.begin; i < range.end; ++i) {
    const std::vector<uint8_t>& plaintext = plaintexts[i];
    // Each worker resizes only the elements of its own range, so the shared outer vector needs no
    // lock. An empty plaintext still gives a 28-byte record, which keeps it distinct from an
    // absent, empty one.
    records[i].assign(plaintext.size() + kRecordOverhead, 0);
    const uint8_t* iv = &ivs[(i - range.begin) * kGcmIvSize];
    if (!SealRecord(context.get(), iv, plaintext.data(), plaintext.size(), records[i].data())) ++failures;
  }
  return failures;
}

uint64_t DecryptItemsFixedWorker(const uint8_t* records, ItemRange range, size_t record_size, const Bytes32& key,
                                 uint8_t* output, size_t output_stride) {
  const CipherContext context = NewGcmContext(key, /*encrypt=*/false);
  if (!context) return 1;
  uint64_t failures = 0;
  for (size_t i = range.begin; i < range.end; ++i) {
    const uint8_t* record = records + i * record_size;
    if (IsMissingRow(record)) continue;
    if (!OpenRecord(context.get(), record, record_size, output + i * output_stride)) ++failures;
  }
  return failures;
}

uint64_t DecryptItemsVariableWorker(const std::vector<std::vector<uint8_t>>& records, ItemRange range,
                                    const Bytes32& key, std::vector<std::vector<uint8_t>>& plaintexts) {
  const CipherContext context = NewGcmContext(key, /*encrypt=*/false);
  if (!context) return 1;
  uint64_t failures = 0;
  for (size_t i = range.begin; i < range.end; ++i) {
    const std::vector<uint8_t>& record = records[i];
    if (record.empty()) continue;
    if (record.size() < kRecordOverhead) {
      // Counted before the subtraction below, which would wrap for such a size, and the loop goes
      // on so that the total covers the other items too.
      ++failures;
      continue;
    }
    plaintexts[i].resize(record.size() - kRecordOverhead);
    if (!OpenRecord(context.get(), record.data(), record.size(), plaintexts[i].data())) ++failures;
  }
  return failures;
}

// Shared driver of both fixed-row decryptions. REQUIRES: count > 0, record_size >= 28 and
// output_stride >= record_size - 28.
void DecryptItemsFixedRun(const uint8_t* records, size_t count, size_t record_size, const Bytes32& key,
                          uint8_t* output, size_t output_stride) {
  const auto wipe_written_rows = [&] {
    const size_t length = record_size - kRecordOverhead;
    for (size_t i = 0; i < count; ++i) {
      // The same test as in the worker, so rows it skipped keep the caller's bytes, as do the gaps
      // between rows. Other rows are cleared whether or not they were reached. With 128-byte
      // records and a stride of 256, row 3 clears bytes 768 to 867.
      if (length > 0 && !IsMissingRow(records + i * record_size)) OPENSSL_cleanse(output + i * output_stride, length);
    }
  };
  DecryptOrWipe(
      count,
      [&](ItemRange range) { return DecryptItemsFixedWorker(records, range, record_size, key, output, output_stride); },
      wipe_written_rows);
}

// Guards the unsigned `size - kRecordOverhead` in its callers. Exactly 28 bytes passes and stands
// for an empty plaintext.
void CheckRecordSize(size_t record_size) {
  if (record_size < kRecordOverhead) throw std::runtime_error("Encrypted payload size too small");
}

}  // namespace

void ThrowDecryptionFailed(uint64_t failures) {
  throw std::runtime_error("Decryption failed for " + std::to_string(failures) + " items");
}

RecordOpener::RecordOpener(const Bytes32& key, size_t record_size) : record_size_(record_size) {
  CheckRecordSize(record_size);
  // A failed set-up is not reported here: context_ is then null and each Open returns false.
  context_ = NewGcmContext(key, /*encrypt=*/false);
}

bool RecordOpener::Open(const uint8_t* record, uint8_t* plaintext) {
  // Decryption writes to `plaintext` before the tag is checked, so a failure must fall through to
  // the wipe.
  if (context_ && OpenRecord(context_.get(), record, record_size_, plaintext)) return true;
  const size_t length = record_size_ - kRecordOverhead;
  if (length > 0) OPENSSL_cleanse(plaintext, length);
  return false;
}

Array2D<uint8_t> EncryptItemsFixed(const uint8_t* data, size_t count, size_t item_size, const Bytes32& key) {
  if (count == 0) return {};
  Array2D<uint8_t> records(count, item_size + kRecordOverhead);
  const uint64_t failures = SumFailureCounts(count, [&](ItemRange range) {
    return EncryptItemsFixedWorker(data, range, item_size, key, records);
  });
  // Unlike decryption, nothing is wiped: the dropped batch holds no plaintext.
  if (failures > 0) ThrowEncryptionFailed(failures);
  return records;
}

std::vector<std::vector<uint8_t>> EncryptItemsVariable(const std::vector<std::vector<uint8_t>>& plaintexts,
                                                       const Bytes32& key) {
  // Sized before the region because workers index into it concurrently; growing it there would
  // move elements under other threads.
  std::vector<std::vector<uint8_t>> records(plaintexts.size());
  if (plaintexts.empty()) return records;
  const uint64_t failures = SumFailureCounts(plaintexts.size(), [&](ItemRange range) {
    return EncryptItemsVariableWorker(plaintexts, range, key, records);
  });
  if (failures > 0) ThrowEncryptionFailed(failures);
  return records;
}

Array2D<uint8_t> DecryptItemsFixed(const uint8_t* records, size_t count, size_t record_size, const Bytes32& key) {
  if (count == 0) return {};
  CheckRecordSize(record_size);
  const size_t length = record_size - kRecordOverhead;
  Array2D<uint8_t> plaintexts(count, length);
  // The stride equals the plaintext length, which relies on the matrix rows lying back to back.
  DecryptItemsFixedRun(records, count, record_size, key, plaintexts.data, length);
  return plaintexts;
}

void DecryptItemsFixedInto(const uint8_t* records, size_t count, size_t record_size, const Bytes32& key,
                           uint8_t* output, size_t output_stride) {
  if (count == 0) return;
  CheckRecordSize(record_size);
  // Must follow the size check, or the subtraction could wrap. Records of 128 bytes need a stride
  // of at least 100; with less, neighbouring rows would overlap and two threads could write the
  // same bytes.
  if (output_stride < record_size - kRecordOverhead) {
    throw std::runtime_error("Output row stride too small for plaintext size");
  }
  DecryptItemsFixedRun(records, count, record_size, key, output, output_stride);
}

std::vector<std::vector<uint8_t>> DecryptItemsVariable(const std::vector<std::vector<uint8_t>>& records,
                                                       const Bytes32& key) {
  std::vector<std::vector<uint8_t>> plaintexts(records.size());
  if (records.empty()) return plaintexts;
  // Clears every element, those that opened correctly included, since the whole batch is given up.
  // Unwinding alone would free the memory without overwriting it.
  const auto wipe_all = [&] {
    for (std::vector<uint8_t>& plaintext : plaintexts) WipeAndClear(plaintext);
  };
  DecryptOrWipe(
      records.size(), [&](ItemRange range) { return DecryptItemsVariableWorker(records, range, key, plaintexts); },
      wipe_all);
  return plaintexts;
}

std::vector<uint8_t> DecryptRecord(std::span<const uint8_t> record, const Bytes32& key) {
  // Has to come before the allocation, whose size would otherwise wrap for a short record.
  CheckRecordSize(record.size());
  std::vector<uint8_t> plaintext(record.size() - kRecordOverhead);
  const CipherContext context = NewGcmContext(key, /*encrypt=*/false);
  if (!context || !OpenRecord(context.get(), record.data(), record.size(), plaintext.data())) {
    // Runs before the throw because the vector's destructor frees its bytes without clearing them.
    WipeAndClear(plaintext);
    ThrowDecryptionFailed(1);
  }
  return plaintext;
}

}  // namespace zelvor_encrypted_index::internal::cryptography
