// Narrowing the candidates a query retrieved, before and after ranking.
//
// Retrieval returns positions, not live items: a deleted item leaves its position with no
// payload record (present 0), and an item upserted again keeps a copy at each of its
// positions, all carrying the current payload. The query path keeps one copy per item:
//   - within one list, the first copy (UsableCandidates, before post-filtering and ranking);
//   - across lists it cannot drop copies up front, since in a batch each query probes its
//     own lists and the copy another list keeps may be one this query never sees. Ranking
//     therefore asks for as many extra results as the query seeing the most copies sees
//     (MostCopiesSeenByOneQuery), and DropRepeatedResults keeps each query's first copy (its
//     best, or first in its probe order for plain IVF) and cuts back to top_k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/logger.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "index/query_results.h"
#include "search/coarse_probe_result.h"
#include "search/rank_results.h"

namespace zelvor {

// Positions (ascending) of the candidates that are present and whose item hash no earlier
// candidate of the same list has.
[[nodiscard]] std::vector<uint32_t> UsableCandidates(const zelvor_encrypted_index::RetrieveNeighborsResult& candidates);

// Keeps only the candidates at `positions` (ascending), in their order: item hashes, presence
// flags, payload rows and, when `metadata` is given, its texts (one per candidate); the list
// offsets are recomputed so each list keeps its surviving candidates. Payload rows of width 0
// give a (kept) x 0 matrix. A position beyond the candidates or the texts is logged at
// CRITICAL and thrown as std::out_of_range; nothing is changed then.
void KeepCandidates(zelvor_encrypted_index::RetrieveNeighborsResult& candidates, std::vector<std::string>* metadata,
                    const std::vector<uint32_t>& positions, Logger& logger);

// Per query, how many candidates of the lists it probes carry an item hash another of them
// carries first (one copy of each hash is not counted); the largest of these over the
// queries of `probe`. Its work grows with the candidates whose hash is repeated in the batch,
// not with all of them. A query with a list position beyond the candidates' lists is
// skipped: ranking refuses it.
[[nodiscard]] size_t MostCopiesSeenByOneQuery(const zelvor_encrypted_index::RetrieveNeighborsResult& candidates,
                                              const search::CoarseProbeResult& probe);

// Per query: drops every result whose item hash an earlier result of the query has, then
// keeps at most top_k results (ids, distances, metadata when attached, and the count).
void DropRepeatedResults(search::RankResults& results, size_t top_k);

// Per query: drops every result whose identifier is empty (its distance, its metadata text
// when attached, and from the count). The winners' identifiers are read after retrieval, and
// an item another writer deletes or upserts again in between has no identifier record for
// that moment: its identifier reads as empty.
void DropResultsWithoutIds(QueryResults& results);

}  // namespace zelvor
