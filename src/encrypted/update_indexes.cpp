// Writing the tokens and records of added items, in store batches of 10,000 items.
//
// Per batch the calling thread encrypts the payload rows, metadata texts and identifiers,
// then three tasks write the index, metadata and id stores at once (each store, then its
// cache), and only once all three succeeded is the payload written. An item is found only
// when its payload and identifier records both exist, so the payload acts as the commit
// mark: an add cut short anywhere leaves no found item with a part missing. All tasks are
// joined before the payload, the next batch or an error leaves: a failed task's exception
// propagates (the first in task order) only after the others finished, and nothing later
// is written.
#include <array>
#include <future>
#include <stdexcept>

#include "core/byte_order.h"
#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"

namespace zelvor_encrypted_index {
namespace {

using internal::cryptography::EncryptItemsFixed;
using internal::cryptography::EncryptItemsVariable;
using zelvor::LogLevel;

constexpr size_t kStoreBatchItems = 10000;

template <typename T>
std::vector<T> Range(const std::vector<T>& values, size_t begin, size_t end) {
  return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(begin),
                        values.begin() + static_cast<std::ptrdiff_t>(end));
}

// Token values [begin, end) as 8-byte little-endian rows.
zelvor::Array2D<uint8_t> TokenValueRows(const std::vector<uint64_t>& values, size_t begin, size_t end) {
  zelvor::Array2D<uint8_t> rows(end - begin, 8);
  for (size_t i = begin; i < end; ++i) zelvor::StoreLittleEndian64(values[i], rows.row(i - begin));
  return rows;
}

std::vector<std::vector<uint8_t>> TextBytes(const std::vector<std::string>& texts, size_t begin, size_t end) {
  std::vector<std::vector<uint8_t>> bytes;
  bytes.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) bytes.emplace_back(texts[i].begin(), texts[i].end());
  return bytes;
}

// Waits for every task, then rethrows the first failure in task order.
template <size_t N>
void JoinInOrder(std::array<std::future<void>, N>& tasks) {
  for (std::future<void>& task : tasks) task.wait();
  for (std::future<void>& task : tasks) task.get();
}

}  // namespace

void Client::UpdateIndexes(std::vector<uint64_t>& item_hashes, std::vector<uint64_t>& metadata_keys,
                           std::vector<uint64_t>& id_keys, ItemBatch& batch, const EncryptedTokens& tokens) {
  RequireLiveIndex();
  const size_t n = item_hashes.size();
  if (batch.payload_empty()) {
    Log(LogLevel::WARNING, "No token payload provided, using empty payload");
    zelvor::Array2D<uint8_t> empty_rows;
    empty_rows.rows = n;
    batch.payload = std::move(empty_rows);
  }
  const zelvor::Array2DView<const uint8_t> payload = batch.payload_view();
  if (n == 0) return;
  const bool has_metadata = !batch.metadata.empty();
  if (metadata_keys.size() != n || id_keys.size() != n || tokens.keys.size() != n || tokens.values.size() != n ||
      batch.ids.size() != n || payload.rows < n || (has_metadata && batch.metadata.size() != n)) {
    Log(LogLevel::ERROR, "Item, key, token, payload and metadata counts differ for " + std::to_string(n) + " items");
    throw std::invalid_argument("Mismatch between item counts in UpdateIndexes");
  }
  RequirePayloadRowWidth(payload.cols);
  (void)CheckedPayloadRecordWidth();

  for (size_t begin = 0; begin < n; begin += kStoreBatchItems) {
    const size_t end = std::min(n, begin + kStoreBatchItems);
    const std::vector<uint64_t> hashes = Range(item_hashes, begin, end);
    const std::vector<uint64_t> metadata_store_keys = Range(metadata_keys, begin, end);
    const std::vector<uint64_t> id_store_keys = Range(id_keys, begin, end);
    const std::vector<uint64_t> token_keys = Range(tokens.keys, begin, end);
    const zelvor::Array2D<uint8_t> token_values = TokenValueRows(tokens.values, begin, end);
    const std::vector<std::vector<uint8_t>> metadata_bytes =
        has_metadata ? TextBytes(batch.metadata, begin, end) : std::vector<std::vector<uint8_t>>(end - begin);
    const zelvor::Array2D<uint8_t> payload_records =
        EncryptItemsFixed(payload.row(begin), end - begin, payload.cols, keys_.K_vectors);
    const std::vector<std::vector<uint8_t>> metadata_records = EncryptItemsVariable(metadata_bytes, keys_.K_metadata);
    const std::vector<std::vector<uint8_t>> id_records =
        EncryptItemsVariable(TextBytes(batch.ids, begin, end), keys_.K_id);

    // Each task writes its own store (and cache) and only reads the inputs above.
    std::array<std::future<void>, 3> tasks;
    tasks[0] = std::async(std::launch::async,
                          [&] { index_store_->BatchPushItems(index_id_, token_keys, token_values); });
    tasks[1] = std::async(std::launch::async, [&] {
      metadata_store_->BatchPushVariable(index_id_, metadata_store_keys, metadata_records);
    });
    tasks[2] = std::async(std::launch::async,
                          [&] { id_store_->BatchPushVariable(index_id_, id_store_keys, id_records); });
    JoinInOrder(tasks);
    vectors_store_->BatchPushItems(index_id_, hashes, payload_records);
  }
}

void Client::UpdateIndexBackingStore(const EncryptedTokens& tokens) {
  RequireLiveIndex();
  const size_t n = tokens.keys.size();
  if (tokens.values.size() != n) {
    Log(LogLevel::ERROR, "Token keys (" + std::to_string(n) + ") and values (" + std::to_string(tokens.values.size()) +
                             ") differ in count");
    throw std::invalid_argument("Mismatch between token keys and values");
  }
  for (size_t begin = 0; begin < n; begin += kStoreBatchItems) {
    const size_t end = std::min(n, begin + kStoreBatchItems);
    index_store_->BatchPushItems(index_id_, Range(tokens.keys, begin, end), TokenValueRows(tokens.values, begin, end));
  }
}

}  // namespace zelvor_encrypted_index
