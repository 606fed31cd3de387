#include "encrypted/query_tokens.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "core/parallel_errors.h"
#include "encrypted/log_and_throw.h"
#include "encrypted/parallel_support.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::WipeAndClear;
using zelvor::LogLevel;

// Writes position p's tokens at out[p] and appends them to the centroid's cached lists.
class TokenSink {
 public:
  TokenSink(const Bytes32& salt, uint64_t* keys, uint64_t* pads, CachedCentroidData& data)
      : salt_(salt), keys_(keys), pads_(pads), data_(data) {}

  void Emit(uint32_t position, const Bytes32& leaf) {
    const auto [key, pad] = GenerateKeyValueHash(salt_, leaf);
    keys_[position] = key;
    pads_[position] = pad;
    data_.keys.push_back(key);
    data_.pads.push_back(pad);
  }

 private:
  const Bytes32& salt_;
  uint64_t* keys_;
  uint64_t* pads_;
  CachedCentroidData& data_;
};

// First path level whose bit differs between positions p and q (states 0 .. that level
// stay valid); `depth` when both positions have the same leaf. Only the low min(depth, 32) bits
// take part: beyond 2^depth positions the leaves repeat, and a difference in unused bits
// changes nothing. Depths above 32 reuse position bits, so there every level counts as
// changed.
uint32_t FirstChangedLevel(uint32_t p, uint32_t q, uint32_t depth) {
  if (depth > 32) return 0;
  const uint32_t used_bits = depth == 32 ? ~0u : (1u << depth) - 1;
  const uint32_t changed = (p ^ q) & used_bits;
  if (changed == 0) return depth;
  return depth - 32 + static_cast<uint32_t>(std::countl_zero(changed));
}

// Moves `states` from the path of q to the path of p.
void WalkPath(std::vector<Bytes32>& states, uint32_t q, uint32_t p, uint32_t depth) {
  for (uint32_t level = FirstChangedLevel(p, q, depth); level < depth; ++level) {
    states[level + 1] = NextPathState(states[level], PathBit(p, depth, level));
  }
}

// Tokens of positions 0 .. n - 1 of one centroid into keys[0 ..] and pads[0 ..].
void GenerateQueryTokensWorker(uint32_t centroid, const SaltsAndSeeds& record, uint32_t n, uint32_t depth,
                               EncryptedTokenCache* cache, uint64_t* keys, uint64_t* pads) {
  if (n == 0) return;
  CachedCentroidData data;
  const bool found = cache != nullptr && cache->tryGet(centroid, n, data);
  if (found && data.count >= n) {
    std::copy_n(data.keys.begin(), n, keys);
    std::copy_n(data.pads.begin(), n, pads);
    WipeAndClear(data.keys);
    WipeAndClear(data.pads);
    return;
  }

  // Reserved before the first token so that appending never moves (and leaves behind) tokens;
  // tryGet already reserved this much for an extension.
  data.keys.reserve(n);
  data.pads.reserve(n);
  std::vector<Bytes32> states;  // holds the seed in state[0]
  TokenSink sink(record.salt, keys, pads, data);
  uint32_t previous = 0;
  uint32_t next = 0;
  if (found) {
    std::copy_n(data.keys.begin(), data.count, keys);
    std::copy_n(data.pads.begin(), data.count, pads);
    previous = data.last_pos;
    next = static_cast<uint32_t>(data.count);
    RecomputePathStates(record.seed, previous, depth, states);
  } else {
    RecomputePathStates(record.seed, 0, depth, states);
    sink.Emit(0, states[depth]);
    next = 1;
  }
  for (uint32_t p = next; p < n; ++p) {
    WalkPath(states, previous, p, depth);
    sink.Emit(p, states[depth]);
    previous = p;
  }
  WipeAndClear(states);

  data.count = n;
  data.last_pos = n - 1;
  if (cache != nullptr) cache->store(centroid, data);
  WipeAndClear(data.keys);
  WipeAndClear(data.pads);
}

void CheckQueryArguments(const std::vector<uint32_t>& centroids, const std::vector<SaltsAndSeeds>& salts_and_seeds,
                         const std::vector<uint32_t>& counts, uint32_t depth) {
  if (salts_and_seeds.size() < centroids.size()) {
    LogAndThrow<std::invalid_argument>("Number of centroid not matching the number of seeds.\\nCentroid Ids: " +
                                           std::to_string(centroids.size()) +
                                           " Seeds: " + std::to_string(salts_and_seeds.size()),
                                       "Number of centroid not matching the number of seeds.");
  }
  if (depth == 0) {
    LogAndThrow<std::invalid_argument>("The number of round should be at least 1.",
                                       "The number of round should be at lest 1.");
  }
  // An id beyond the counter map or the records would read out of bounds.
  for (uint32_t id : centroids) {
    if (id >= counts.size() || id >= salts_and_seeds.size()) {
      LogAndThrow<std::out_of_range>("Centroid id " + std::to_string(id) + " out of range: " +
                                         std::to_string(counts.size()) + " counts, " +
                                         std::to_string(salts_and_seeds.size()) + " salt-and-seed records",
                                     "Centroid id out of range");
    }
  }
}

}  // namespace

void RecomputePathStates(const Bytes32& seed, uint32_t position, uint32_t depth, std::vector<Bytes32>& states) {
  WipeAndClear(states);
  states.resize(static_cast<size_t>(depth) + 1);
  states[0] = seed;
  for (uint32_t level = 0; level < depth; ++level) {
    states[level + 1] = NextPathState(states[level], PathBit(position, depth, level));
  }
}

QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroids,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counts, uint32_t depth, EncryptedTokenCache* cache) {
  CheckQueryArguments(centroids, salts_and_seeds, counts, depth);
  QueryTokens tokens;
  if (centroids.empty()) {
    GetLogger().Log(LogLevel::WARNING, "Empty input");
    return tokens;
  }
  tokens.offsets.resize(centroids.size() + 1);
  for (size_t i = 0; i < centroids.size(); ++i) tokens.offsets[i + 1] = tokens.offsets[i] + counts[centroids[i]];
  tokens.keys.resize(tokens.offsets.back());
  tokens.pads.resize(tokens.offsets.back());

  zelvor::ParallelErrors errors(zelvor::AfterFailure::RunRest);
#pragma omp parallel for schedule(dynamic, 1)
  for (size_t i = 0; i < centroids.size(); ++i) {
    errors.Run([&] {
      const uint32_t centroid = centroids[i];
      const uint64_t base = tokens.offsets[i];
      GenerateQueryTokensWorker(centroid, salts_and_seeds[centroid], counts[centroid], depth, cache,
                                tokens.keys.data() + base, tokens.pads.data() + base);
    });
  }
  errors.RethrowIfAny();
  return tokens;
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
