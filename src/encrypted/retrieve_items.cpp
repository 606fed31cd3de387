// Reading items back: metadata and identifiers of item hashes, whole items by identifier,
// centroid metadata by name (through the RAM cache or from the store itself), and every item
// of the index.
//
// Missing records are not errors: they read as empty texts or are left out, as each
// operation says. A record that does not authenticate fails the whole call.
#include <cstring>
#include <stdexcept>

#include "core/parallel_errors.h"
#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"
#include "encrypted/in_place_reads.h"
#include "encrypted/item_hashes.h"
#include "encrypted/layer_conversions.h"
#include "encrypted/parallel_support.h"
#include "encrypted/payload_record.h"

namespace zelvor_encrypted_index {
namespace {

using internal::cryptography::DecryptItemsFixed;
using internal::cryptography::DecryptItemsVariable;
using internal::cryptography::DeriveKeystoreKeys;
using zelvor::AfterFailure;
using zelvor::ParallelErrors;
using internal::encrypted_index::PayloadRecordPresent;
using zelvor::LogLevel;

// Selection bits of EnumArrayToItemField.
constexpr uint32_t kMetadataField = 2;
constexpr uint32_t kContentsField = 4;
constexpr uint32_t kVectorField = 8;

constexpr int kItemsPerChunk = 64;

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs body(i) for i in [0, n) over the OpenMP team (dynamic chunks of 64) and rethrows the
// first failure once every thread has left the region.
template <typename Body>
void ParallelForItems(size_t n, Body&& body) {
  zelvor::ParallelErrors errors(zelvor::AfterFailure::RunRest);
#pragma omp parallel for schedule(dynamic, kItemsPerChunk)
  for (size_t i = 0; i < n; ++i) errors.Run([&] { body(i); });
  errors.RethrowIfAny();
}

}  // namespace

std::vector<std::vector<uint8_t>> Client::ReadAndDecryptVariable(Keystore& store, const std::vector<uint64_t>& keys,
                                                                 const Key& key) {
  return DecryptItemsVariable(store.BatchGetVariable(index_id_, keys), key);
}

void Client::RetrieveItemMetadata(const std::vector<uint64_t>& item_hashes, std::vector<std::string>& texts) {
  RequireLiveIndex();
  if (item_hashes.empty()) {
    Log(LogLevel::INFO, "No item_ids provided for metadata retrieval");
    return;
  }
  const size_t n = item_hashes.size();
  texts.assign(n, std::string());
  const std::vector<uint64_t> keys = DeriveKeystoreKeys(item_hashes, keys_.K_metadata);
  Log(LogLevel::INFO, "Retrieving metadata for " + std::to_string(n) + " items");
  const std::vector<std::vector<uint8_t>> plaintexts = ReadAndDecryptVariable(*metadata_store_, keys, keys_.K_metadata);
  ParallelForItems(n, [&](size_t i) { texts[i] = AsText(plaintexts[i]); });
}

void Client::RetrieveItemIDs(const std::vector<uint64_t>& item_hashes, std::vector<std::string>& ids) {
  RequireLiveIndex();
  if (item_hashes.empty()) {
    Log(LogLevel::INFO, "No item_ids provided for item ID retrieval");
    return;
  }
  const size_t n = item_hashes.size();
  ids.assign(n, std::string());
  const std::vector<uint64_t> keys = DeriveKeystoreKeys(item_hashes, keys_.K_id);
  Log(LogLevel::INFO, "Retrieving item IDs for " + std::to_string(n) + " items");
  const std::vector<std::vector<uint8_t>> plaintexts = ReadAndDecryptVariable(*id_store_, keys, keys_.K_id);
  ParallelForItems(n, [&](size_t i) { ids[i] = AsText(plaintexts[i]); });
}

std::vector<RetrievedItem> Client::RetrieveItems(const std::vector<std::string>& ids,
                                                 const std::vector<zelvor::ItemFields>& fields) {
  RequireLiveIndex();
  Log(LogLevel::INFO, "Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  const size_t n = ids.size();
  const std::vector<uint64_t> item_hashes = ItemHashes(ids);
  const uint32_t selected = internal::encrypted_index::EnumArrayToItemField(fields);

  // Presence is read whatever the fields: an item is found only when its payload and its
  // identifier record both exist, so a partly written or partly removed item stays hidden.
  const size_t record_width = CheckedPayloadRecordWidth();
  const zelvor::Array2D<uint8_t> records = ReadPayloadRecords(item_hashes, record_width);
  const std::vector<uint8_t> found = ItemsPresent(records, DeriveKeystoreKeys(item_hashes, keys_.K_id));
  const bool vector_selected = (selected & kVectorField) != 0;
  zelvor::Array2D<uint8_t> payloads;
  if (vector_selected) payloads = DecryptItemsFixed(records.data, n, record_width, keys_.K_vectors);
  std::vector<std::vector<uint8_t>> metadata(n);
  if ((selected & kMetadataField) != 0) {
    metadata = ReadAndDecryptVariable(*metadata_store_, DeriveKeystoreKeys(item_hashes, keys_.K_metadata),
                                      keys_.K_metadata);
  }
  std::vector<std::vector<uint8_t>> contents(n);
  if ((selected & kContentsField) != 0) {
    contents = ReadAndDecryptVariable(*contents_store_, DeriveKeystoreKeys(item_hashes, keys_.K_contents),
                                      keys_.K_contents);
  }

  std::vector<RetrievedItem> items(n);
  ParallelForItems(n, [&](size_t i) {
    RetrievedItem& item = items[i];
    item.id = ids[i];
    if (found[i] == 0) return;
    if (vector_selected) item.vector.assign(payloads.row(i), payloads.row(i) + payloads.cols);
    item.metadata = AsText(metadata[i]);
    item.contents = std::move(contents[i]);
  });
  // Of the items found, those with something selected to show: a payload (even one that
  // decrypts to zero bytes), a metadata text or contents.
  std::vector<RetrievedItem> result;
  for (size_t i = 0; i < n; ++i) {
    const RetrievedItem& item = items[i];
    if (found[i] != 0 && (vector_selected || !item.metadata.empty() || !item.contents.empty())) {
      result.push_back(std::move(items[i]));
    }
  }
  return result;
}

zelvor::Array2D<uint8_t> Client::ReadPayloadRecords(const std::vector<uint64_t>& item_hashes, size_t record_width) {
  zelvor::Array2D<uint8_t> records = vectors_store_->BatchGetItems(index_id_, item_hashes);
  if (records.rows != item_hashes.size() || records.cols != record_width) {
    LogAndThrowRuntime("Vectors store returned " + std::to_string(records.rows) + " records of " +
                       std::to_string(records.cols) + " bytes for " + std::to_string(item_hashes.size()) +
                       " records of " + std::to_string(record_width) + " bytes");
  }
  return records;
}

std::vector<uint8_t> Client::ItemsPresent(const zelvor::Array2D<uint8_t>& payload_records,
                                          std::span<const uint64_t> id_keys) {
  std::vector<uint8_t> present = internal::encrypted_index::HoldsValues(*id_store_, index_id_, id_keys);
  for (size_t i = 0; i < present.size(); ++i) {
    present[i] = PayloadRecordPresent(payload_records.row(i)) && present[i] != 0 ? 1 : 0;
  }
  return present;
}

std::vector<std::vector<uint8_t>> Client::RetrieveCentroidMetadata(const std::vector<std::string>& names) {
  RequireLiveIndex();
  const std::vector<uint64_t> keys = internal::cryptography::ComputeSHA3256String(names, keys_.K_centroid_metadata);
  return ReadAndDecryptVariable(*index_store_, keys, keys_.K_centroid_metadata);
}

std::vector<std::vector<uint8_t>> Client::RetrieveStoredCentroidMetadata(const std::vector<std::string>& names) {
  RequireLiveIndex();
  const std::vector<uint64_t> keys = internal::cryptography::ComputeSHA3256String(names, keys_.K_centroid_metadata);
  return DecryptItemsVariable(index_store_->BatchGetVariableImpl(index_id_, keys), keys_.K_centroid_metadata);
}

ItemBatch& Client::RetrieveAllEmbeddings() {
  RequireLiveIndex();
  // One batch per thread, alive until the thread exits; each call overwrites it.
  thread_local ItemBatch batch;
  Log(LogLevel::INFO, "Retrieving all embeddings");
  auto no_items = [&]() -> ItemBatch& {
    Log(LogLevel::WARNING, "No embeddings found in id keystore");
    batch.ids.clear();
    batch.metadata.clear();
    batch.payload = zelvor::Array2D<uint8_t>();
    return batch;
  };
  const std::vector<uint64_t> id_keys = id_store_->GetAllKeys(index_id_);
  if (id_keys.empty()) return no_items();
  Log(LogLevel::INFO, "Found " + std::to_string(id_keys.size()) + " embeddings");
  const std::vector<std::vector<uint8_t>> id_plaintexts = ReadAndDecryptVariable(*id_store_, id_keys, keys_.K_id);
  std::vector<std::string> listed(id_keys.size());
  for (size_t i = 0; i < listed.size(); ++i) listed[i] = AsText(id_plaintexts[i]);
  const size_t record_width = CheckedPayloadRecordWidth();
  const zelvor::Array2D<uint8_t> listed_records = ReadPayloadRecords(ItemHashes(listed), record_width);

  // An identifier without its payload record belongs to an item whose add or removal was
  // interrupted: it is not an item.
  std::vector<std::string> ids;
  zelvor::Array2D<uint8_t> records(listed.size(), record_width);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!PayloadRecordPresent(listed_records.row(i))) continue;
    std::memcpy(records.row(ids.size()), listed_records.row(i), record_width);
    ids.push_back(std::move(listed[i]));
  }
  const size_t n = ids.size();
  if (n == 0) return no_items();
  const std::vector<uint64_t> item_hashes = ItemHashes(ids);
  const std::vector<uint64_t> metadata_keys = DeriveKeystoreKeys(item_hashes, keys_.K_metadata);
  zelvor::Array2D<uint8_t> payload = DecryptItemsFixed(records.data, n, record_width, keys_.K_vectors);
  const std::vector<std::vector<uint8_t>> metadata = ReadAndDecryptVariable(*metadata_store_, metadata_keys,
                                                                            keys_.K_metadata);
  batch.ids = std::move(ids);
  batch.metadata.assign(n, std::string());
  for (size_t i = 0; i < n; ++i) batch.metadata[i] = AsText(metadata[i]);
  batch.payload = std::move(payload);
  Log(LogLevel::INFO, "Retrieved " + std::to_string(n) + " embeddings");
  return batch;
}

}  // namespace zelvor_encrypted_index
