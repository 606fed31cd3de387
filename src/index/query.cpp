// EncryptedIndex::Query and Retrieve: nearest-neighbour queries over the encrypted lists.
//
// A trained index probes the lists nearest each query (among the centroids the pre-filter
// keeps); an untrained one keeps everything in list 0 and scans it. The candidates of the
// probed lists are retrieved and decrypted, narrowed to one live copy per item and list, to
// the items the filter accepts, then ranked per query; only the winners' identifiers (and
// metadata, when asked) are decrypted.
#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "core/error_frame.h"
#include "index/candidate_selection.h"
#include "index/encrypted_index.h"
#include "index/query_dispatch.h"

namespace zelvor {

namespace {

using zelvor_encrypted_index::RetrieveNeighborsResult;

// Recall the adaptive probe count aims for.
constexpr double kProbeRecallTarget = 0.95;
// Above this many counted positions an untrained index warns that its scans get slow.
constexpr uint64_t kUntrainedWarningThreshold = 50000;

QueryResults NoResults(size_t n_queries) {
  QueryResults results;
  results.n_queries = n_queries;
  results.ids.resize(n_queries);
  results.distances.resize(n_queries);
  results.counts.assign(n_queries, 0);
  results.metadata.resize(n_queries);
  return results;
}

bool Holds(const std::vector<int32_t>& include, int32_t code) {
  return std::find(include.begin(), include.end(), code) != include.end();
}

// The probe numbers the lists by row of the codebook it is given, so each row gets the size
// of the list it stands for.
std::vector<uint32_t> ListSizesByRow(const std::vector<uint32_t>& counter_map, const std::vector<uint32_t>& mapping) {
  std::vector<uint32_t> sizes(mapping.size(), 0);
  for (size_t r = 0; r < mapping.size(); ++r) {
    if (mapping[r] < counter_map.size()) sizes[r] = counter_map[mapping[r]];
  }
  return sizes;
}

// One store call for every query's ranked hashes; the texts come back split per query.
using FetchTexts = void (zelvor_encrypted_index::Client::*)(const std::vector<uint64_t>&, std::vector<std::string>&);
std::vector<std::vector<std::string>> FetchPerQuery(zelvor_encrypted_index::Client& client, FetchTexts fetch,
                                                    const std::vector<std::vector<uint64_t>>& ranked) {
  std::vector<uint64_t> hashes;
  for (const std::vector<uint64_t>& query : ranked) hashes.insert(hashes.end(), query.begin(), query.end());
  std::vector<std::string> texts;
  if (!hashes.empty()) (client.*fetch)(hashes, texts);
  std::vector<std::vector<std::string>> per_query(ranked.size());
  auto next = std::make_move_iterator(texts.begin());
  for (size_t q = 0; q < ranked.size(); ++q) {
    per_query[q].assign(next, next + static_cast<std::ptrdiff_t>(ranked[q].size()));
    next += static_cast<std::ptrdiff_t>(ranked[q].size());
  }
  return per_query;
}

bool AnyEmptyId(const std::vector<std::vector<std::string>>& ids) {
  return std::any_of(ids.begin(), ids.end(), [](const std::vector<std::string>& query) {
    return std::any_of(query.begin(), query.end(), [](const std::string& id) { return id.empty(); });
  });
}

// The empty identifier is a valid one: while an item is stored under it, an empty identifier
// may be that item's.
bool StoresEmptyId(zelvor_encrypted_index::Client& client) {
  return !client.RetrieveItems({std::string()}, {ItemFields::Vector}).empty();
}

}  // namespace

QueryResults EncryptedIndex::Query(const Array2D<float>& queries, const QueryParams& params) {
  return internal::ReportExceptions("Query", telemetry.get(), [&] {
    Log(LogLevel::INFO, "Query");
    if (queries.rows == 0) throw std::invalid_argument("Query vectors cannot be empty.");
    RequireConnected();
    // Another object or process may have fixed the dimension or trained the index since this
    // one last looked.
    SyncStoredIndexState();
    const size_t dimension = config->dimension;
    if (dimension == 0) {
      const std::string text = "Index dimension is not set. Please upsert vectors first to auto-detect dimension.";
      Log(LogLevel::ERROR, text);
      throw std::runtime_error(text);
    }
    if (queries.cols != dimension) {
      const std::string text = "The dimension of the vectors provided (" + std::to_string(queries.cols) +
                               ") doesn't match the index configuration (" + std::to_string(dimension) + ").";
      Log(LogLevel::ERROR, text);
      throw std::invalid_argument(text);
    }

    const QuantizerScope scope = AcquireQuantizers();

    QueryParams settled = params;
    if (settled.n_probes == 0 && !is_trained) settled.n_probes = 1;
    if (config->n_lists() < settled.n_probes) {
      Log(LogLevel::WARNING, "n_probes exceeds n_lists. Capping to n_lists (" + std::to_string(config->n_lists()) + ").");
      settled.n_probes = config->n_lists();
    }

    QueryResults results = Retrieve(queries, settled);

    // The event count wraps at 32 bits, as the telemetry counters do.
    const auto events = static_cast<int32_t>(static_cast<uint32_t>(queries.rows) * static_cast<uint32_t>(params.top_k));
    if (events >= 1) Count(internal::TelemetryEventType::Query, events);
    return results;
  });
}

QueryResults EncryptedIndex::Retrieve(const Array2D<float>& queries, const QueryParams& params) {
  Log(LogLevel::INFO, "Retrieve");
  const size_t n = queries.rows;
  const float expand = params.greedy ? 1.0f : 0.0f;
  const SearchRoutines routines = SelectRoutines(gpu_flags);

  search::CoarseProbeResult probe;
  std::vector<uint32_t> lists;
  if (is_trained) {
    const PreFilterResult pre = PreFiltering(params.filters);
    // No centroid may hold a match: nothing to probe.
    if (pre.centroid_mapping.empty()) return NoResults(n);
    client->LoadMap();
    const std::vector<uint32_t> sizes = ListSizesByRow(client->get_counter_map(), pre.centroid_mapping);
    const uint64_t total = std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
    const SearchRoutines::ProbeFn probe_lists = ProbeRoutineFor(config->index_type, routines, *logger);
    probe = probe_lists(queries, pre.probe_set->coarse, params.n_probes, config->metric, params.top_k, sizes, total,
                        expand, kProbeRecallTarget);
    if (probe.n_probes != 0) Log(LogLevel::INFO, AdaptiveProbeLine(probe, params.top_k));
    lists = ProbedListIds(probe.probed_lists, pre.centroid_mapping, *logger);
  } else {
    if (CountedPositions() > kUntrainedWarningThreshold) {
      Log(LogLevel::WARNING, "Warning: querying untrained index with more than " +
                                 std::to_string(kUntrainedWarningThreshold) + " indexed vectors.\n" +
                                 "Queries may be slow; consider calling `TrainIndex()` to speed up queries.");
    }
    probe = SingleListProbe(n);
    lists = {0};
  }

  RetrieveNeighborsResult candidates;
  client->RetrieveNeighbors(lists, candidates);
  KeepCandidates(candidates, nullptr, UsableCandidates(candidates), *logger);

  // Every filtered query post-filters, plain IVF included: its summaries only narrow the
  // centroids, and a centroid that may match still holds items that do not.
  const bool post_filtered = !params.filters.empty();
  std::vector<std::string> metadata;
  if (post_filtered) {
    client->RetrieveItemMetadata(candidates.matching_ids, metadata);
    PostFiltering(candidates, metadata, params.filters);
    if (candidates.matching_ids.empty()) return NoResults(n);
  }

  const IndexType kind = is_trained ? config->index_type : IndexType::IVFFLAT;
  Log(LogLevel::INFO, "Ranking with index type: " + std::to_string(static_cast<int32_t>(kind)));
  const bool wants_metadata = Holds(params.include, 1);
  // Ranking carries metadata texts only when the post-filter already fetched them.
  const std::vector<int32_t> include =
      post_filtered ? params.include : (Holds(params.include, 0) ? std::vector<int32_t>{0} : std::vector<int32_t>{});
  // Copies of one item under several lists rank separately; ask for enough extra results
  // that every query still has top_k distinct items after dropping its repeats. The rankers
  // take one k for the batch, enough for the query that sees the most copies.
  const size_t copies = MostCopiesSeenByOneQuery(candidates, probe);
  const unsigned rank_k = search::ClampTopK(std::min<uint64_t>(params.top_k, UINT32_MAX) + copies);
  const RankRequest request{candidates, metadata, probe, Array2DView<const float>{queries.data, queries.rows, queries.cols},
                            rank_k, config->metric, include};
  search::RankResults ranked =
      RankCandidates(kind, routines, request, *quantizers, config->sq_bits(), *logger);
  if (copies > 0) DropRepeatedResults(ranked, params.top_k);

  const bool metadata_carried = post_filtered && wants_metadata && kind != IndexType::IVF;
  if (wants_metadata && !metadata_carried) {
    ranked.metadata = FetchPerQuery(*client, &zelvor_encrypted_index::Client::RetrieveItemMetadata, ranked.ids);
  }

  QueryResults results;
  results.n_queries = n;
  results.ids = FetchPerQuery(*client, &zelvor_encrypted_index::Client::RetrieveItemIDs, ranked.ids);
  results.distances = std::move(ranked.distances);
  results.counts = std::move(ranked.counts);
  results.metadata = std::move(ranked.metadata);
  // Another writer may have deleted (or be upserting again) a winner since retrieval; its
  // identifier then reads as empty, and the result names no item.
  if (AnyEmptyId(results.ids) && !StoresEmptyId(*client)) DropResultsWithoutIds(results);
  return results;
}

}  // namespace zelvor
