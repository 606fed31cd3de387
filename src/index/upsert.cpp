// Upsert: the checks, the dimension fixed by the first upsert, and the untrained ingestion.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/error_frame.h"
#include "core/utf8.h"
#include "index/duplicate_ids.h"
#include "index/encrypted_index.h"
#include "index/index_write_lock.h"
#include "index/metadata_checks.h"
#include "index/payload_layout.h"

namespace zelvor {

namespace {

[[noreturn]] void FailUpsertArgument(Logger& logger, const std::string& message) {
  logger.Log(LogLevel::ERROR, message);
  throw std::invalid_argument(message);
}

// Identifiers go back to Python as str (listings, query results): one that does not decode
// would make every later listing of the index fail.
void RequireUtf8Ids(const std::vector<std::string>& ids, Logger& logger) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!IsValidUtf8(ids[i])) {
      FailUpsertArgument(logger, "The ID at position " + std::to_string(i) + " is not valid UTF-8 text.");
    }
  }
}

}  // namespace

void EncryptedIndex::Upsert(const std::vector<std::string>& ids, Array2D<float>& vectors,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) {
  internal::ReportExceptions("Upsert", telemetry.get(), [&] {
    Log(LogLevel::INFO, "Upserting " + std::to_string(ids.size()) + " items.");
    RequireConnectedForUpsert();
    // Training of this index in this process rewrites every item; an upsert waits for it.
    const std::unique_lock<std::mutex> writers = LockIndexWriters(CacheKey());
    const bool repeats = WarnOnDuplicateIds(ids, *logger);
    RequireUpsertShape(ids, vectors, metadata);
    // Before the dimension is fixed: a refused first upsert must leave it open.
    if (!contents.empty() && contents.size() != vectors.rows) {
      FailUpsertArgument(*logger, "Mismatch between the number of vectors and items.");
    }
    // Another object or process may have trained the index since this object last looked:
    // items must be written in the form the stored state says. Another object may also have
    // deleted the index: a query through a third one during the deletion can have cached its
    // quantizers again, and with them this upsert would write into the deleted index, where
    // a new index of the same name and key would find its items. Only the state tells.
    SyncStoredIndexState(/*state_must_exist=*/true);
    FixDimension(vectors.cols);
    const QuantizerScope scope = AcquireQuantizers();
    const uint64_t count = vectors.rows;
    if (repeats) {
      UpsertItems items = KeepLastOccurrences(ids, vectors, contents, metadata);
      vectors = std::move(items.vectors);
      Ingest(vectors, items.ids, items.contents, items.metadata);
    } else {
      Ingest(vectors, ids, contents, metadata);
    }
    if (static_cast<int32_t>(count) >= 1) Count(internal::TelemetryEventType::Upsert, static_cast<int32_t>(count));
  });
}

void EncryptedIndex::RequireUpsertShape(const std::vector<std::string>& ids, const Array2D<float>& vectors,
                                        const std::vector<std::string>& metadata) const {
  if (vectors.rows != ids.size()) FailUpsertArgument(*logger, "Mismatch between the number of vectors and IDs.");
  if (vectors.rows == 0) FailUpsertArgument(*logger, "Vectors and IDs cannot be empty.");
  // A dimension of 0 means "not fixed yet": zero-width vectors would be stored without a
  // payload and become unreadable once a later upsert fixes the dimension.
  if (vectors.cols == 0) FailUpsertArgument(*logger, "Vectors must have at least one dimension.");
  RequireUtf8Ids(ids, *logger);
  RequireMetadataPerVector(metadata, vectors.rows, *logger);
  RequireParsableMetadata(metadata, *logger);
}

void EncryptedIndex::FixDimension(size_t dimension) {
  if (config->dimension == 0) AdoptStoredDimension();
  bool changed = false;
  if (config->dimension == 0) {
    // Refused before it is taken: a dimension whose payload cannot be stored would stay in
    // this object and refuse every later upsert.
    if (dimension > kMaxDimension) FailUpsertArgument(*logger, DimensionTooLargeMessage(dimension));
    Log(LogLevel::INFO, "Auto-detecting vector dimension: " + std::to_string(dimension));
    config->dimension = dimension;
    changed = true;
  } else if (dimension != config->dimension) {
    FailUpsertArgument(*logger, "The dimension of the vectors provided (" + std::to_string(dimension) +
                                          ") doesn't match the index configuration (" +
                                          std::to_string(config->dimension) + ").");
  }
  if (auto* pq = dynamic_cast<IndexIVFPQ*>(config.get()); pq != nullptr && pq->pq_dim_ == 0) {
    Log(LogLevel::INFO, "Auto-detecting PQ dimension: " + std::to_string(dimension));
    pq->pq_dim_ = dimension;
    changed = true;
  }
  if (!changed) return;
  const size_t payload_size = PayloadWidth(*config, is_trained);
  client->payload_size(payload_size);
  Log(LogLevel::INFO, "Updated payload size to: " + std::to_string(payload_size));
  client->StoreIndexConfig(SerializeIndexState());
}

// Another object of this index (in this process or another) may have fixed the dimension
// after this object read the state; fixing it again here would store items of two widths.
void EncryptedIndex::AdoptStoredDimension() {
  const std::vector<uint8_t> stored = ReadStoredState();
  if (stored.empty()) return;
  DeserializeIndexState(stored);
  if (config->dimension != 0) client->payload_size(PayloadWidth(*config, is_trained));
}

void EncryptedIndex::Ingest(Array2D<float>& vectors, const std::vector<std::string>& ids,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) {
  MatchPayloadSizeToState();
  if (is_trained) {
    IngestTrained(vectors, ids, contents, metadata, /*rebuild=*/false);
    return;
  }
  // Untrained: every item under list 0 with its full vector; no summaries (they describe lists).
  Log(LogLevel::INFO, "IngestUntrained ");
  const std::vector<uint32_t> list_ids(vectors.rows, 0);
  zelvor_encrypted_index::ItemBatch batch{ids, std::move(vectors), contents, metadata};
  client->AddItems(batch, list_ids);
}

}  // namespace zelvor
