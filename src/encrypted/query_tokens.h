// Query tokens: the token keys and pads of every position of the probed centroids.
//
// Positions are walked in order 0, 1, 2, ... and only the levels of the path that change
// from one position to the next are recomputed (about 2n SHA3-256 for n positions instead
// of n * depth). Tokens are served from, extended in and stored to an EncryptedTokenCache
// when one is given. The result equals the tokens of ingestion (centroid_tokens.h) at every
// tree depth.
#pragma once

#include <cstdint>
#include <vector>

#include "encrypted/centroid_tokens.h"
#include "encrypted/token_cache.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

// Tokens of the i-th queried centroid: [offsets[i], offsets[i + 1]) of keys and pads,
// position 0 first. offsets has one entry more than there are queried centroids (none at
// all when no centroid was queried). The keys and pads are wiped when the tokens go: the
// pads unmask the stored values into item hashes. Moving hands them on; copies, which would
// be more places to wipe, are not made.
struct QueryTokens {
  QueryTokens() = default;
  QueryTokens(QueryTokens&&) noexcept = default;
  QueryTokens& operator=(QueryTokens&&) = delete;
  ~QueryTokens() {
    cryptography::WipeAndClear(keys);
    cryptography::WipeAndClear(pads);
  }

  std::vector<uint64_t> keys;
  std::vector<uint64_t> pads;
  std::vector<uint64_t> offsets;
};

// Resizes `states` to depth + 1 and fills state[0 .. depth] of the position's path.
void RecomputePathStates(const Bytes32& seed, uint32_t position, uint32_t depth, std::vector<Bytes32>& states);

// Tokens of positions 0 .. counts[c] - 1 of every queried centroid c, in query order; a
// centroid queried twice gets two equal ranges. The centroids run in one OpenMP loop with
// a dynamic schedule of chunk 1. `cache` may be null.
//
// Throws std::invalid_argument when there are fewer salt-and-seed records than queried
// ids or depth is 0 (checked in that order, both logged), and std::out_of_range when a
// queried id has no count or no record. No centroid: logs "Empty input" at WARNING and
// returns three empty lists.
[[nodiscard]] QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroids,
                                              const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                              const std::vector<uint32_t>& counts, uint32_t depth,
                                              EncryptedTokenCache* cache);

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
