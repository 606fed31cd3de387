// TrainIndex: the items already stored become a trained index. Training reads every item,
// trains the quantizers of the index type, and re-ingests every item in the trained layout.
//
// Nothing is lost on the way:
//  - training first makes this process's RAM caches equal to the stores, so items other
//    processes wrote since this process opened the index are read too;
//  - items added while k-means ran (by other processes; this process's upserts, deletes and
//    index deletions wait for the index's writer lock) are found through the counter map,
//    read in their old form before anything is rewritten, and re-ingested with the rest; an
//    item upserted again that way is re-ingested in its newer form;
//  - re-adding an item replaces all of its records, so the contents are read and written back
//    with the rest;
//  - a re-ingest that fails puts the index back untrained, every item read for training under
//    list 0 with its full vector, so it can be queried and trained again.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_frame.h"
#include "index/encrypted_index.h"
#include "index/index_write_lock.h"
#include "index/payload_layout.h"
#include "index/search_routines.h"
#include "index/training_plan.h"

namespace zelvor {
namespace {

using zelvor_encrypted_index::ItemBatch;
using zelvor_encrypted_index::RetrieveNeighborsResult;

[[noreturn]] void Fail(Logger& logger, LogLevel level, const std::string& message, bool invalid_argument) {
  logger.Log(level, message);
  if (invalid_argument) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

// `rows` of `bytes` (one index each) as a new matrix.
Array2D<uint8_t> SelectRows(const Array2D<uint8_t>& bytes, const std::vector<size_t>& rows) {
  Array2D<uint8_t> selected(rows.size(), bytes.cols);
  for (size_t i = 0; i < rows.size() && bytes.cols > 0; ++i) {
    std::memcpy(selected.row(i), bytes.row(rows[i]), bytes.cols);
  }
  return selected;
}

}  // namespace

void EncryptedIndex::TrainIndex(const TrainingConfig& training) {
  internal::ReportExceptions("TrainIndex", telemetry.get(), [&] {
    Count(internal::TelemetryEventType::Train, 1);
    Log(LogLevel::INFO, "TrainIndex");
    RequireConnected();
    const std::unique_lock<std::mutex> writers = LockIndexWriters(CacheKey());
    // Another object or process may have trained the index since this object last looked.
    SyncStoredIndexState();
    const bool was_trained = is_trained;
    if (was_trained) {
      if (config->index_type == IndexType::IVF || config->index_type == IndexType::IVFPQ) {
        Fail(*logger, LogLevel::ERROR, "IVF and IVFPQ indexes can only be trained once. Retraining is not supported.",
             false);
      }
      Log(LogLevel::INFO, "Retraining index...");
    }
    if (config->index_type == IndexType::IVFPQ && (config->pq_bits() < 1 || config->pq_bits() > 16)) {
      Fail(*logger, LogLevel::ERROR, "pq_bits must be between 1 and 16.", true);
    }

    // This process's caches hold the index as it was when the process opened it; other
    // processes may have written or removed items since, and training rewrites every item
    // from what it reads.
    client->ReloadCaches();
    client->LoadMap();
    const std::vector<uint32_t> first_counts = client->get_counter_map();
    const std::string too_few = "Not enough vectors to train. At least " + std::to_string(kMinimumTrainingItems) +
                                " vectors are required.";
    if (first_counts.empty()) {
      Log(LogLevel::WARNING, too_few);
      return;
    }

    const QuantizerScope clear_values = AcquireQuantizers();
    Log(LogLevel::INFO, "Retrieving embeddings from the encrypted index for training...");
    TrainingItems items = ReadAllItems(was_trained);
    // The thresholds count the items actually read, never the positions handed out: deletions
    // do not lower those, and a training cut short zeroes them over items still stored, which
    // training again is what puts back in their lists.
    if (items.ids.size() < kMinimumTrainingItems) {
      Log(LogLevel::WARNING, too_few);
      return;
    }
    const size_t n_lists = ChooseListCount(training, items.vectors);

    std::unique_ptr<QuantizerSet> trained = TrainQuantizers(training, items.vectors, n_lists);

    // Items other writers added since the first snapshot, read in their present form before
    // anything is rewritten. The caches learn the positions other processes stored since,
    // then give the counter map.
    (void)client->RefreshCaches();
    client->LoadMap();
    TrainingItems late = ReadLateItems(first_counts, client->get_counter_map(), was_trained);

    const size_t n_lists_before = config->n_lists();
    config->set_n_lists(n_lists);
    try {
      // Training an IVFSQ index again keeps the code width, so codes of the old quantizer
      // still stored when the new one is would read back as wrong values of it (and training
      // again would keep them). They go first: a process that dies before the rewrite then
      // loses them, as it loses every item not yet written back, instead of corrupting them.
      if (was_trained && config->index_type != IndexType::IVFFLAT) client->DeleteIndex(false);
      InstallTrainedQuantizers(std::move(trained), n_lists);
      Reingest(items, late);
    } catch (...) {
      RestoreUntrained(items, late, n_lists_before);
      throw;
    }
    // The trained index is stored by now. A failure to fill the caches only leaves reads to
    // the stores (a failed load drops the cache's copy); failing the training for it would
    // report an index as untrained that is trained, which IVF and IVFPQ then refuse to train
    // again.
    try {
      client->EagerLoadCaches();
    } catch (const std::exception& e) {
      Log(LogLevel::WARNING, std::string("Training completed, but loading the RAM caches failed: ") + e.what());
    }
    Log(LogLevel::INFO, "TrainIndex completed successfully");
  });
}

EncryptedIndex::TrainingItems EncryptedIndex::ReadAllItems(bool was_trained) {
  const ItemBatch& stored = client->RetrieveAllEmbeddings();
  TrainingItems items;
  items.ids = stored.ids;
  items.metadata = stored.metadata;
  items.vectors = VectorsOfPayload(std::get<Array2D<uint8_t>>(stored.payload), was_trained);
  items.contents = ReadContents(items.ids);
  return items;
}

std::vector<std::vector<uint8_t>> EncryptedIndex::ReadContents(const std::vector<std::string>& ids) {
  std::vector<std::vector<uint8_t>> contents(ids.size());
  if (ids.empty()) return contents;
  std::unordered_map<std::string, std::vector<uint8_t>> by_id;
  for (zelvor_encrypted_index::RetrievedItem& item : client->RetrieveItems(ids, {ItemFields::Contents})) {
    by_id[item.id] = std::move(item.contents);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = by_id.find(ids[i]); it != by_id.end()) contents[i] = it->second;
  }
  return contents;
}

Array2D<float> EncryptedIndex::VectorsOfPayload(const Array2D<uint8_t>& rows, bool was_trained) const {
  if (!was_trained || config->index_type == IndexType::IVFFLAT) return Array2D<float>::FromByteRows(rows);
  // An index holding no item reads back no row, not even of the codes' width.
  if (rows.rows == 0) return Array2D<float>(0, config->dimension);
  // Only IVFSQ is retrained from codes (IVF and IVFPQ are refused before this).
  Log(LogLevel::INFO, "Dequantizing IVFSQ embeddings for retraining...");
  if (quantizers->sq.empty()) {
    Fail(*logger, LogLevel::ERROR, "No SQ quantizers found. Please train the index first.", false);
  }
  const search::ScalarQuantizer& sq = quantizers->sq.front();
  const Array2DView<const uint8_t> bytes = rows.view();
  if (config->sq_bits() == 8) return search::DecodeSQ<uint8_t>(bytes, sq);
  if (rows.cols % 2 != 0) throw std::invalid_argument("Row size not compatible with target type");
  return search::DecodeSQ<uint16_t>(ViewAs<uint16_t>(bytes), sq);
}

size_t EncryptedIndex::ChooseListCount(const TrainingConfig& training, const Array2D<float>& vectors) {
  size_t n_lists = training.n_lists;
  if (n_lists != 0) {
    Log(LogLevel::INFO, "Using provided n_lists: " + std::to_string(n_lists));
  } else {
    n_lists = AutomaticListCount(vectors.rows, vectors.cols);
    Log(LogLevel::INFO, "Auto-calculated n_lists: " + std::to_string(n_lists) + " for " +
                            std::to_string(vectors.rows) + " vectors, dimension=" + std::to_string(vectors.cols) +
                            " (~" + std::to_string(vectors.rows / n_lists) + " vectors/list)");
  }
  // rows < 2 x n_lists, written so that no n_lists a caller may pass can wrap it around.
  if (vectors.rows / 2 < static_cast<uint64_t>(n_lists)) {
    Fail(*logger, LogLevel::ERROR,
         "Number of embeddings is less than the 2 * n_lists. Please ingest more data before training.", true);
  }
  return n_lists;
}

std::unique_ptr<QuantizerSet> EncryptedIndex::TrainQuantizers(const TrainingConfig& training,
                                                              const Array2D<float>& vectors, size_t n_lists) {
  const uint64_t batch = TrainingBatchSize(training.batch_size, n_lists);
  Log(LogLevel::INFO, "Training quantizers...");
  Log(LogLevel::INFO, "TrainQuantizers");
  const SearchRoutines routines = SelectRoutines(gpu_flags);
  auto trained = std::make_unique<QuantizerSet>();
  if (config->index_type == IndexType::IVFPQ) {
    const search::KMeansParams params{config->pq_dim(), uint64_t{1} << config->pq_bits(), 0, training.max_iters,
                                      batch, training.tolerance};
    trained->pq = routines.train_kmeans(vectors, params, config->metric);
  }
  if (config->index_type == IndexType::IVFSQ) {
    const size_t bits = config->sq_bits();
    if (bits != 8 && bits != 16) {
      Fail(*logger, LogLevel::ERROR,
           "Invalid sq_bits value: " + std::to_string(bits) +
               ". Only 8 or 16 bits are supported for scalar quantization.",
           true);
    }
    Log(LogLevel::INFO, "Training SQ quantizer: computing per-dimension min/max scales for " +
                            std::to_string(vectors.cols) + " dimensions using " + std::to_string(bits) + " bits");
    trained->sq.push_back(TrainScalarQuantizer(vectors, static_cast<int32_t>(bits)));
    Log(LogLevel::INFO, "SQ quantizer training complete");
  }
  const search::KMeansParams coarse{1, n_lists, 0, training.max_iters, batch, training.tolerance};
  trained->coarse = routines.train_kmeans(vectors, coarse, config->metric);
  return trained;
}

EncryptedIndex::TrainingItems EncryptedIndex::ReadLateItems(const std::vector<uint32_t>& first_counts,
                                                            const std::vector<uint32_t>& second_counts,
                                                            bool was_trained) {
  if (second_counts == first_counts) return {};
  Log(LogLevel::INFO, "Detected changes in counter map. Identifying modified centroids...");
  std::vector<uint32_t> modified;
  for (size_t c = 0; c < second_counts.size(); ++c) {
    if (c >= first_counts.size() || second_counts[c] != first_counts[c]) modified.push_back(static_cast<uint32_t>(c));
  }
  if (modified.empty()) return {};
  Log(LogLevel::INFO, "Retrieving embeddings from " + std::to_string(modified.size()) + " modified centroids...");
  RetrieveNeighborsResult found;
  client->RetrieveNeighbors(modified, found);

  // Positions below the first snapshot's count were read with the rest.
  std::vector<size_t> rows;
  std::vector<uint64_t> hashes;
  for (size_t j = 0; j < modified.size() && j + 1 < found.centroid_to_matching_indices.size(); ++j) {
    const uint32_t list = modified[j];
    const uint64_t read_before = list < first_counts.size() ? first_counts[list] : 0;
    const uint64_t begin = found.centroid_to_matching_indices[j] + read_before;
    for (uint64_t r = begin; r < found.centroid_to_matching_indices[j + 1]; ++r) {
      if (r < found.present.size() && found.present[r] != 0) {
        rows.push_back(r);
        hashes.push_back(found.matching_ids[r]);
      }
    }
  }
  if (rows.empty()) return {};
  std::vector<std::string> ids;
  std::vector<std::string> metadata;
  client->RetrieveItemIDs(hashes, ids);
  client->RetrieveItemMetadata(hashes, metadata);

  // An identifier read before is kept too: its late row is the newer copy (another process
  // upserted it again). Rows of one identifier read the same records, so one is enough.
  std::unordered_set<std::string> seen;
  std::vector<size_t> kept;
  TrainingItems late;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty() || !seen.insert(ids[i]).second) continue;
    kept.push_back(rows[i]);
    late.ids.push_back(ids[i]);
    late.metadata.push_back(i < metadata.size() ? metadata[i] : std::string());
  }
  if (kept.empty()) return {};
  late.vectors = VectorsOfPayload(SelectRows(found.embeddings, kept), was_trained);
  late.contents = ReadContents(late.ids);
  Log(LogLevel::INFO, "Retrieved " + std::to_string(late.ids.size()) + " new embeddings from modified centroids");
  return late;
}

void EncryptedIndex::InstallTrainedQuantizers(std::unique_ptr<QuantizerSet> trained, size_t n_lists) {
  client->payload_size(PayloadWidth(*config, /*trained=*/true));
  // The stored version may be any 32-bit number: the largest goes round to the smallest, which
  // other objects still see as a change, where adding one to it would overflow.
  quantizer_version = static_cast<int32_t>(static_cast<uint32_t>(quantizer_version) + 1U);
  Log(LogLevel::INFO, "Incremented quantizer version to " + std::to_string(quantizer_version));
  if (quantizers) quantizers->Wipe();
  quantizers = std::move(trained);
  is_trained = true;
  client->StoreIndexConfig(SerializeIndexState());
  CacheQuantizers();
  client->ResizeVocabulary(n_lists);
}

EncryptedIndex::TrainingItems EncryptedIndex::WithLateItems(const TrainingItems& items, const TrainingItems& late) {
  std::unordered_map<std::string_view, size_t> row_of;
  for (size_t i = 0; i < items.ids.size(); ++i) row_of.emplace(items.ids[i], i);
  TrainingItems all{Array2D<float>(), items.ids, items.metadata, items.contents};
  std::vector<std::pair<size_t, size_t>> replaced;  // (row of items, row of late)
  std::vector<size_t> added;                        // rows of late
  for (size_t r = 0; r < late.ids.size(); ++r) {
    if (auto found = row_of.find(late.ids[r]); found != row_of.end()) {
      replaced.emplace_back(found->second, r);
      all.metadata[found->second] = late.metadata[r];
      all.contents[found->second] = late.contents[r];
    } else {
      added.push_back(r);
      all.ids.push_back(late.ids[r]);
      all.metadata.push_back(late.metadata[r]);
      all.contents.push_back(late.contents[r]);
    }
  }
  const size_t cols = items.vectors.rows > 0 ? items.vectors.cols : late.vectors.cols;
  const size_t row_bytes = cols * sizeof(float);
  all.vectors = Array2D<float>(items.vectors.rows + added.size(), cols);
  if (items.vectors.rows > 0) std::memcpy(all.vectors.data, items.vectors.data, items.vectors.size() * sizeof(float));
  for (const auto& [row, r] : replaced) std::memcpy(all.vectors.row(row), late.vectors.row(r), row_bytes);
  for (size_t a = 0; a < added.size(); ++a) {
    std::memcpy(all.vectors.row(items.vectors.rows + a), late.vectors.row(added[a]), row_bytes);
  }
  return all;
}

void EncryptedIndex::Reingest(const TrainingItems& items, const TrainingItems& late) {
  if (late.ids.empty()) {
    Log(LogLevel::INFO, "No new embeddings detected. Re-quantizing existing embeddings without reloading...");
  } else {
    Log(LogLevel::INFO, "Re-quantizing existing embeddings with new quantizers...");
  }
  // One rebuild of old and new items together, so every item is written once. A copy of the
  // items shares the vectors' storage: the ingest may take its matrix, the items keep theirs.
  TrainingItems all = late.ids.empty() ? items : WithLateItems(items, late);
  IngestTrained(all.vectors, all.ids, all.contents, all.metadata, /*rebuild=*/true);
  if (late.ids.empty()) Log(LogLevel::INFO, "Avoided redundant embedding retrieval by reusing cached data");
}

void EncryptedIndex::RestoreUntrained(const TrainingItems& items, const TrainingItems& late, size_t n_lists_before) {
  Log(LogLevel::CRITICAL, "Training failed while re-ingesting items; restoring the index untrained");
  try {
    is_trained = false;
    if (quantizers) quantizers->Wipe();
    quantizers = std::make_unique<QuantizerSet>();
    config->set_n_lists(n_lists_before);
    client->DeleteIndex(false);
    client->payload_size(PayloadWidth(*config, /*trained=*/false));
    client->ResizeVocabulary(1);
    TrainingItems all = WithLateItems(items, late);
    ItemBatch batch;
    batch.ids = std::move(all.ids);
    batch.metadata = std::move(all.metadata);
    batch.contents = std::move(all.contents);
    batch.payload = std::move(all.vectors);
    client->AddItems(batch, std::vector<uint32_t>(batch.ids.size(), 0));
    client->StoreIndexConfig(SerializeIndexState());
    CacheQuantizers();
  } catch (const std::exception& e) {
    Log(LogLevel::CRITICAL, std::string("Restoring the untrained index failed: ") + e.what());
  }
}

}  // namespace zelvor
