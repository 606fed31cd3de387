// Adding, removing and re-tokenising items.
//
// Keys and records of an item with identifier s (every key under the client's index id):
//   id_sha          = SHA3-64(K_vectors || s)
//   index store     token key of (centroid, position) -> id_sha XOR pad (8 bytes, LE)
//   vectors store   id_sha -> record of the payload row under K_vectors (payload size + 28)
//   metadata store  SHA3-64(K_metadata || id_sha LE) -> record of the metadata text (the
//                   empty text when the item has none) under K_metadata
//   id store        SHA3-64(K_id || id_sha LE) -> record of the identifier under K_id
//   contents store  SHA3-64(K_contents || id_sha LE) -> record of the contents under
//                   K_contents, only for batches that carry contents
// Re-adding an identifier writes its new records over the old ones and gives it a second
// token; removing it deletes the records and leaves its tokens (queries then see the
// position as absent).
#include <stdexcept>

#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"
#include "encrypted/item_hashes.h"
#include "encrypted/payload_record.h"

namespace zelvor_encrypted_index {
namespace {

using internal::cryptography::ComputeSHA3256String;
using internal::cryptography::DeriveKeystoreKeys;
using internal::cryptography::EncryptItemsVariable;
using internal::encrypted_index::PayloadRecordPresent;
using zelvor::LogLevel;

template <typename T>
std::vector<T> Select(const std::vector<T>& values, const std::vector<size_t>& indices) {
  std::vector<T> selected;
  selected.reserve(indices.size());
  for (size_t i : indices) selected.push_back(values[i]);
  return selected;
}

}  // namespace

std::vector<uint64_t> Client::ItemHashes(const std::vector<std::string>& ids) const {
  return ComputeSHA3256String(ids, keys_.K_vectors);
}

Client::RecordKeys Client::ItemRecordKeys(const std::vector<uint64_t>& item_hashes) const {
  return {DeriveKeystoreKeys(item_hashes, keys_.K_metadata), DeriveKeystoreKeys(item_hashes, keys_.K_id),
          DeriveKeystoreKeys(item_hashes, keys_.K_contents)};
}

void Client::ValidateInputSizes(const ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  const size_t n = batch.ids.size();
  if (centroid_ids.size() != n) {
    Log(LogLevel::ERROR, "Mismatch between size of centroid IDs (" + std::to_string(centroid_ids.size()) +
                             ") and item IDs (" + std::to_string(n) + ")");
    throw std::invalid_argument("Mismatch between size of centroid IDs and item IDs");
  }
  // Without a payload size an empty payload is allowed (28-byte records); a payload that is
  // given must still have one row per item, or its rows would be read past the end.
  if (payload_size_ == 0 && batch.payload_empty()) return;
  if (batch.payload_rows() != n) {
    Log(LogLevel::ERROR, "Mismatch between size of payload tokens (" + std::to_string(batch.payload_rows()) +
                             ") and item IDs (" + std::to_string(n) + ")");
    throw std::invalid_argument("Mismatch between size of payload tokens and item IDs");
  }
}

void Client::RequirePayloadRowWidth(size_t width) const {
  if (width == payload_size_) return;
  Log(LogLevel::ERROR, "Mismatch between payload row width (" + std::to_string(width) + " bytes) and payload size (" +
                           std::to_string(payload_size_) + " bytes)");
  throw std::invalid_argument("Mismatch between payload row width and payload size");
}

void Client::ValidateBatch(const ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  if ((gpu_accelerated_ & zelvor::GPUConfig::kUpsert) != 0) LogAndThrowRuntime(zelvor::kNoCudaMessage);
  if (tree_depth_ < 1 || tree_depth_ > static_cast<int64_t>(kMaxTreeDepth)) {
    const std::string text = "The number of round should be at least 1.";
    Log(LogLevel::ERROR, text + " Tree depth: " + std::to_string(tree_depth_));
    throw std::invalid_argument(text);
  }
  ValidateInputSizes(batch, centroid_ids);
  const size_t n = batch.ids.size();
  // Rows of no bytes too: they would pass here and be refused only after positions were
  // handed out and the contents written.
  if (batch.payload_rows() > 0) RequirePayloadRowWidth(batch.payload_view().cols);
  auto require_per_item = [&](size_t count, const std::string& what) {
    if (count == 0 || count == n) return;
    Log(LogLevel::ERROR, "Mismatch between size of " + what + " (" + std::to_string(count) + ") and item IDs (" +
                             std::to_string(n) + ")");
    throw std::invalid_argument("Mismatch between size of " + what + " and item IDs");
  };
  require_per_item(batch.metadata.size(), "metadata");
  require_per_item(batch.contents.size(), "contents");
  (void)CheckedPayloadRecordWidth();
  GetSaltsAndSeeds();
  RequireCentroidsInRange(centroid_ids, salts_and_seeds_.size());
}

void Client::AddItems(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  RequireLiveIndex();
  Log(LogLevel::INFO, "Adding " + std::to_string(batch.ids.size()) + " Items");
  // Everything is checked before a position is handed out or an earlier copy deleted.
  ValidateBatch(batch, centroid_ids);
  std::vector<uint32_t> ids_for_map = centroid_ids;
  const std::vector<uint32_t> positions = UpdateMap(ids_for_map);
  std::vector<uint64_t> item_hashes = ItemHashes(batch.ids);
  RecordKeys keys = ItemRecordKeys(item_hashes);
  const EncryptedTokens tokens = DispatchIngestCentroids(item_hashes, centroid_ids, positions);
  // A re-added item's new records replace its old ones under the same keys, so an
  // interruption at any point leaves every record whole, old or new; deleting first would
  // lose an acknowledged item. Only a role the new item lacks is cleared, afterwards.
  if (!batch.contents.empty()) HandleContents(keys.contents, batch);
  UpdateIndexes(item_hashes, keys.metadata, keys.id, batch, tokens);
  if (batch.contents.empty()) DeleteStoredContents(keys.contents);
}

void Client::DeleteStoredContents(const std::vector<uint64_t>& contents_keys) {
  if (contents_keys.empty()) return;
  // Asked of the store itself: contents left by an earlier copy, or by an add that was
  // interrupted before its other records were written, would otherwise join the new item.
  const std::vector<std::vector<uint8_t>> records = contents_store_->BatchGetVariableImpl(index_id_, contents_keys);
  std::vector<uint64_t> stored;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].empty()) stored.push_back(contents_keys[i]);
  }
  if (!stored.empty()) contents_store_->BatchDeleteItems(index_id_, stored);
}

void Client::CheckAndRemoveDuplicates(const std::vector<std::string>& ids, const std::vector<uint64_t>& item_hashes,
                                      const std::vector<uint64_t>& metadata_keys, const std::vector<uint64_t>& id_keys,
                                      const std::vector<uint64_t>& contents_keys) {
  if (ids.empty()) return;
  const size_t n = ids.size();
  // Keys are picked by the rows of stored items: a shorter list would be read past its end
  // and name keys of other items, or of none, to delete.
  if (item_hashes.size() != n || metadata_keys.size() != n || id_keys.size() != n || contents_keys.size() != n) {
    Log(LogLevel::ERROR, "Item, hash and record key counts differ for " + std::to_string(n) + " items");
    throw std::invalid_argument("Mismatch between item counts in CheckAndRemoveDuplicates");
  }
  (void)CheckedPayloadRecordWidth();
  const zelvor::Array2D<uint8_t> records = vectors_store_->BatchGetItems(index_id_, item_hashes);
  std::vector<size_t> stored;
  for (size_t i = 0; i < records.rows; ++i) {
    if (PayloadRecordPresent(records.row(i))) stored.push_back(i);
  }
  if (stored.empty()) return;
  DeleteItemRecords(Select(item_hashes, stored),
                    {Select(metadata_keys, stored), Select(id_keys, stored), Select(contents_keys, stored)});
}

void Client::DeleteItemRecords(const std::vector<uint64_t>& item_hashes, const RecordKeys& keys) {
  vectors_store_->BatchDeleteItems(index_id_, item_hashes);
  metadata_store_->BatchDeleteItems(index_id_, keys.metadata);
  id_store_->BatchDeleteItems(index_id_, keys.id);
  contents_store_->BatchDeleteItems(index_id_, keys.contents);
}

Client::EncryptedTokens Client::DispatchIngestCentroids(std::vector<uint64_t>& item_hashes,
                                                        std::vector<uint32_t> centroid_ids,
                                                        const std::vector<uint32_t>& positions) {
  if ((gpu_accelerated_ & zelvor::GPUConfig::kUpsert) != 0) LogAndThrowRuntime(zelvor::kNoCudaMessage);
  return internal::encrypted_index::cpu::IngestCentroids(centroid_ids, item_hashes, salts_and_seeds_,
                                                         static_cast<uint32_t>(tree_depth_), positions);
}

void Client::HandleContents(std::vector<uint64_t> contents_keys, ItemBatch& batch) {
  RequireLiveIndex();
  const std::vector<std::vector<uint8_t>> records = EncryptItemsVariable(batch.contents, keys_.K_contents);
  contents_store_->BatchPushVariable(index_id_, contents_keys, records);
}

void Client::RemoveItems(const std::vector<std::string>& ids) {
  RequireLiveIndex();
  if (ids.empty()) return;
  const std::vector<uint64_t> item_hashes = ItemHashes(ids);
  DeleteItemRecords(item_hashes, ItemRecordKeys(item_hashes));
}

void Client::RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  RequireLiveIndex();
  Log(LogLevel::INFO, "Rebuilding index with " + std::to_string(batch.ids.size()) + " items");
  // Checked before the tokens go, so a refused rebuild leaves the index searchable.
  ValidateBatch(batch, centroid_ids);
  // The tokens, the counter map and the centroid metadata all live in the index store.
  EmptyIndexStore();
  token_cache_->clear();
  std::vector<uint32_t> ids_for_map = centroid_ids;
  const std::vector<uint32_t> positions = UpdateMap(ids_for_map);
  std::vector<uint64_t> item_hashes = ItemHashes(batch.ids);
  UpdateIndexBackingStore(DispatchIngestCentroids(item_hashes, centroid_ids, positions));
  Log(LogLevel::INFO, "Index rebuild completed");
}

void Client::AddCentroidMetadata(const std::vector<std::string>& names, const std::vector<std::vector<uint8_t>>& data) {
  RequireLiveIndex();
  const std::vector<uint64_t> keys = ComputeSHA3256String(names, keys_.K_centroid_metadata);
  const std::vector<std::vector<uint8_t>> records = EncryptItemsVariable(data, keys_.K_centroid_metadata);
  index_store_->BatchPushVariable(index_id_, keys, records);
}

}  // namespace zelvor_encrypted_index
