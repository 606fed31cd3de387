// The candidates of probed centroids: every position handed out under them, as item hash,
// presence (payload and identifier records both stored) and decrypted payload row.
//
// For each probed centroid the query regenerates the token key and pad of every position
// (through the token cache), reads the index store, unmasks the item hashes, finds their
// identifier keys (through the token cache's memo) and then reads and decrypts the payload
// records in chunks of 1,000 straight into the result matrix, which reuses the caller's
// previous result block when it can (result_rows.h).
//
// The chunks are spread over one OpenMP region: each thread reads a chunk from the store
// (or its RAM cache) and decrypts it into its own rows, so the store reads run in parallel
// and a query pays for one team start-up instead of two per chunk. Store reads stay one
// chunk per call. The memory store, which allows one thread at a time, is read chunk after
// chunk by the calling thread alone.
//
// When the payload records are in process memory (a loaded RAM cache, or the thread-safe
// memory store itself), each record is decrypted where it is stored, straight into its
// result row: copying the records out first cost more than decrypting them. The presence of
// every candidate's identifier and the place of every record are then looked up for the
// whole batch at once before any chunk is decrypted, so that a batch covering much of the
// index reads the key tables in their own order (key_space_items.h); the payload key space
// stays locked for reading (its shard locks shared) from those look-ups until the last
// record is decrypted.
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "core/parallel_errors.h"
#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"
#include "encrypted/in_place_reads.h"
#include "encrypted/item_hashes.h"
#include "encrypted/parallel_support.h"
#include "encrypted/payload_record.h"
#include "encrypted/query_tokens.h"
#include "encrypted/result_rows.h"
#include "encrypted/token_cache.h"

namespace zelvor_encrypted_index {
namespace {

using internal::backing_store::KeySpaceItems;
using internal::cryptography::Bytes32;
using internal::cryptography::DeriveKeystoreKeys;
using internal::cryptography::RecordOpener;
using internal::encrypted_index::PayloadRecordPresent;
using internal::encrypted_index::ThreadSafeMemoryKeystore;
using internal::encrypted_index::cpu::EncryptedTokenCache;
using zelvor::LogLevel;

constexpr size_t kPayloadReadChunk = 1000;

void ResetResult(RetrieveNeighborsResult& result, size_t probe_count) {
  result.matching_ids.clear();
  result.embeddings = zelvor::Array2D<uint8_t>();
  result.present.clear();
  result.centroid_to_matching_indices.assign(probe_count + 1, 0);
}

// The identifier-store key of every candidate (the candidates of probe[i] are
// [offsets[i], offsets[i + 1]) of `hashes`), centroid by centroid on the OpenMP team, through
// the token cache's memo so that a repeated query reads the keys instead of hashing again.
std::vector<uint64_t> IdentifierKeys(const std::vector<uint32_t>& probe, const std::vector<uint64_t>& offsets,
                                     const std::vector<uint64_t>& hashes, const Bytes32& id_key,
                                     EncryptedTokenCache* cache) {
  if (cache == nullptr) return DeriveKeystoreKeys(hashes, id_key);
  std::vector<uint64_t> keys(hashes.size());
  const std::span<const uint64_t> all_hashes(hashes);
  const std::span<uint64_t> all_keys(keys);
  zelvor::ParallelErrors errors(zelvor::AfterFailure::SkipRest);
#pragma omp parallel for schedule(dynamic, 1) if (probe.size() > 1)
  for (size_t i = 0; i < probe.size(); ++i) {
    errors.Run([&] {
      const size_t begin = offsets[i];
      const size_t count = offsets[i + 1] - begin;
      cache->identifierKeys().DeriveIdentifierKeys(probe[i], all_hashes.subspan(begin, count), id_key,
                                                   all_keys.subspan(begin, count));
    });
  }
  errors.RethrowIfAny();
  return keys;
}

// Where one chunk of candidates goes: rows `begin` onwards of the result.
struct ChunkOutput {
  size_t begin = 0;
  zelvor::Array2D<uint8_t>& embeddings;
  std::vector<uint8_t>& present;
};

// Decrypts `records` (where the store keeps them; null when not stored or of another
// length) into their result rows; rows of missing records are zeroed. A candidate is present
// when its record is stored and has_id says so. Returns the number of records that failed to
// authenticate (their rows are wiped).
uint64_t DecryptChunkInPlace(std::span<const uint8_t* const> records, std::span<const uint8_t> has_id,
                             size_t record_width, const Bytes32& key, ChunkOutput out) {
  RecordOpener opener(key, record_width);
  const size_t width = out.embeddings.cols;
  uint64_t failures = 0;
  KeySpaceItems::SharedView::ForEachRecordOf(records, record_width, [&](size_t j, const uint8_t* record) {
    const size_t row = out.begin + j;
    const bool stored = record != nullptr && PayloadRecordPresent(record);
    out.present[row] = stored && has_id[j] != 0 ? 1 : 0;
    if (!stored) {
      if (width > 0) std::memset(out.embeddings.row(row), 0, width);
    } else if (!opener.Open(record, out.embeddings.row(row))) {
      ++failures;
    }
  });
  return failures;
}

}  // namespace

void Client::RetrieveNeighbors(std::vector<uint32_t>& probe, RetrieveNeighborsResult& result) {
  // Kept aside for ResultRows: a repeated retrieval writes into the previous block. The
  // result is emptied before anything can fail, so that no earlier call's candidates are
  // left in it when this one throws.
  zelvor::Array2D<uint8_t> previous_embeddings = std::move(result.embeddings);
  ResetResult(result, probe.size());
  RequireLiveIndex();
  LoadMap();
  GetSaltsAndSeeds();
  Log(LogLevel::INFO, "Generating query tokens for " + std::to_string(probe.size()) + " query tokens");
  if ((gpu_accelerated_ & zelvor::GPUConfig::kQuery) != 0) LogAndThrowRuntime(zelvor::kNoCudaMessage);
  RequireCentroidsInRange(probe, std::min(counter_map_.size(), salts_and_seeds_.size()));

  const internal::encrypted_index::cpu::QueryTokens tokens = internal::encrypted_index::cpu::GenerateQueryTokens(
      probe, salts_and_seeds_, counter_map_, static_cast<uint32_t>(tree_depth_), token_cache_.get());
  if (tokens.keys.empty()) {
    Log(LogLevel::INFO, "No valid encrypted tokens - tokens were never ingested");
    return;
  }
  Log(LogLevel::INFO, "Retrieving encrypted hash IDs");
  Log(LogLevel::INFO, "Decrypting hash IDs");
  std::vector<uint64_t> hashes =
      internal::encrypted_index::ReadItemHashes(*index_store_, index_id_, tokens.keys, tokens.pads);
  if (hashes.empty()) {
    Log(LogLevel::INFO, "No items found for the given query tokens");
    result.centroid_to_matching_indices = tokens.offsets;
    return;
  }

  const size_t n = hashes.size();
  Log(LogLevel::INFO, "Retrieving vectors for " + std::to_string(n) + " items");
  const size_t record_width = CheckedPayloadRecordWidth();
  const size_t width = payload_size_;
  const std::vector<uint64_t> id_keys =
      IdentifierKeys(probe, tokens.offsets, hashes, keys_.K_id, token_cache_.get());
  // Every row is written below (decrypted or zeroed), so the matrix is not zero-filled first.
  zelvor::Array2D<uint8_t> embeddings =
      internal::encrypted_index::ResultRows(n, width, std::move(previous_embeddings));
  std::vector<uint8_t> present(n, 0);
  Log(LogLevel::INFO, "Retrieving and decrypting vectors");

  const ThreadSafeMemoryKeystore* in_memory = internal::encrypted_index::InPlaceSource(*vectors_store_, index_id_);
  // For records in memory: presence and the records' places, for the whole batch (see above).
  std::vector<uint8_t> has_id;
  std::optional<KeySpaceItems::SharedView> records_view;
  std::unique_ptr<const uint8_t*[]> stored_records;
  if (in_memory != nullptr) {
    has_id = internal::encrypted_index::HoldsValues(*id_store_, index_id_, id_keys);
    records_view.emplace(in_memory->ViewInPlace(index_id_));
    // Written in full by the look-ups, on the team (first touches included).
    stored_records = std::make_unique_for_overwrite<const uint8_t*[]>(n);
    records_view->ForEachKeyInAnyOrder(hashes, [&](size_t i, uint64_t hash) {
      const std::span<const uint8_t> record = records_view->Find(hash);
      // A record of another length reads as none, as in a fixed-row read.
      stored_records[i] = record.size() == record_width ? record.data() : nullptr;
    });
  }
  std::atomic<uint64_t> failures{0};
  // One payload chunk: read, note which records are present, decrypt into its rows and zero
  // the rows of missing records.
  auto retrieve_chunk = [&](size_t begin) {
    const size_t count = std::min(n - begin, kPayloadReadChunk);
    if (in_memory != nullptr) {
      failures += DecryptChunkInPlace(std::span(stored_records.get() + begin, count),
                                      std::span(has_id).subspan(begin, count), record_width, keys_.K_vectors,
                                      {begin, embeddings, present});
      return;
    }
    const std::span<const uint64_t> chunk_id_keys = std::span(id_keys).subspan(begin, count);
    const std::vector<uint64_t> chunk(hashes.begin() + static_cast<std::ptrdiff_t>(begin),
                                      hashes.begin() + static_cast<std::ptrdiff_t>(begin + count));
    const zelvor::Array2D<uint8_t> records = ReadPayloadRecords(chunk, record_width);
    const std::vector<uint8_t> chunk_present = ItemsPresent(records, chunk_id_keys);
    for (size_t i = 0; i < chunk.size(); ++i) {
      present[begin + i] = chunk_present[i];
      if (!PayloadRecordPresent(records.row(i)) && width > 0) std::memset(embeddings.row(begin + i), 0, width);
    }
    internal::cryptography::DecryptItemsFixedInto(records.data, chunk.size(), record_width, keys_.K_vectors,
                                                  embeddings.row(begin), width);
  };
  const size_t chunks = (n + kPayloadReadChunk - 1) / kPayloadReadChunk;
  const bool one_reader_at_a_time = !vectors_store_->AllowsConcurrentReads();
  zelvor::ParallelErrors errors(zelvor::AfterFailure::RunRest);
#pragma omp parallel for schedule(dynamic, 1) if (!one_reader_at_a_time && chunks > 1)
  for (size_t chunk = 0; chunk < chunks; ++chunk) errors.Run([&] { retrieve_chunk(chunk * kPayloadReadChunk); });
  records_view.reset();  // writers of the payload key space may go on
  if (errors.Failed() || failures > 0) {
    // Other chunks decrypted fine; none of this call's plaintext may outlive the failure.
    if (n * width > 0) OPENSSL_cleanse(embeddings.data, n * width);
    errors.RethrowIfAny();
    internal::cryptography::ThrowDecryptionFailed(failures);
  }
  result.matching_ids = std::move(hashes);
  result.centroid_to_matching_indices = tokens.offsets;
  result.embeddings = std::move(embeddings);
  result.present = std::move(present);
  Log(LogLevel::INFO, "Retrieved " + std::to_string(n) + " items with vectors and item_ids");
}

}  // namespace zelvor_encrypted_index
