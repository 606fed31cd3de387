// RetrieveNeighborsResult: the decrypted candidates of a set of probed centroids, as the
// encrypted client hands them to the rankers.
//
// A plain record with no behaviour, kept header-only so that the search code can rank
// candidates without linking the encrypted layer.
//
// Layout, for probed centroids c_0 .. c_(P-1) (in the order the caller asked for them):
//   centroid_to_matching_indices has P + 1 entries, starting at 0; the candidates of c_p are
//   rows offsets[p] .. offsets[p + 1] - 1 of matching_ids, embeddings and present.
//   matching_ids.size() == embeddings.rows == present.size() == offsets[P].
// Candidates are positions, not live items: a removed item keeps its position and its hash,
// with an all-zero payload row and present[r] == 0.
#pragma once

#include <cstdint>
#include <vector>

#include "core/array2d.h"

namespace zelvor_encrypted_index {

struct RetrieveNeighborsResult {
  // The item hash of every candidate, grouped by probed centroid in probe order and, within a
  // centroid, by position.
  std::vector<uint64_t> matching_ids;
  // One entry per probed centroid plus a final one (see the layout above).
  std::vector<uint64_t> centroid_to_matching_indices;
  // One decrypted payload row per candidate; all zero when its payload record is missing.
  zelvor::Array2D<uint8_t> embeddings;
  // 1 when candidate r's payload and identifier records were both found, 0 otherwise (a
  // removed item, a stale copy, a position that was never written or an item whose write
  // or removal was interrupted). A zero payload row alone does not tell
  // these apart: a zero vector is a valid vector. The query path drops absent candidates
  // before ranking; the rankers themselves never read this field.
  std::vector<uint8_t> present;
};

}  // namespace zelvor_encrypted_index
