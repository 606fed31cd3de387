#include "encrypted/in_place_reads.h"

#include <span>

#include "core/byte_order.h"
#include "encrypted/centroid_tokens.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

constexpr size_t kTokenRowSize = 8;

}  // namespace

const ThreadSafeMemoryKeystore* InPlaceSource(const Keystore& store, uint64_t index_id) {
  if (store.ReadsFromCache(index_id)) return store.cache_;
  return dynamic_cast<const ThreadSafeMemoryKeystore*>(&store);
}

std::vector<uint8_t> HoldsValues(Keystore& store, uint64_t index_id, std::span<const uint64_t> keys) {
  std::vector<uint8_t> holds(keys.size(), 0);
  if (keys.empty()) return holds;
  if (const ThreadSafeMemoryKeystore* source = InPlaceSource(store, index_id)) {
    const auto view = source->ViewInPlace(index_id);
    view.ForEachKeyInAnyOrder(keys, [&](size_t i, uint64_t key) { holds[i] = view.HoldsNonEmpty(key) ? 1 : 0; });
    return holds;
  }
  const std::vector<std::vector<uint8_t>> values =
      store.BatchGetVariable(index_id, std::vector<uint64_t>(keys.begin(), keys.end()));
  for (size_t i = 0; i < keys.size(); ++i) holds[i] = !values[i].empty();
  return holds;
}

std::vector<uint64_t> ReadItemHashes(Keystore& index_store, uint64_t index_id, const std::vector<uint64_t>& keys,
                                     const std::vector<uint64_t>& pads) {
  const ThreadSafeMemoryKeystore* source = InPlaceSource(index_store, index_id);
  if (source == nullptr || source->GetValueSizeImpl(index_id) != kTokenRowSize || pads.size() < keys.size()) {
    return DecryptItemIdSHAs(index_store.BatchGetItems(index_id, keys), pads);
  }
  std::vector<uint64_t> hashes(keys.size());
  {
    const auto view = source->ViewInPlace(index_id);
    view.ForEachKeyInAnyOrder(keys, [&](size_t r, uint64_t key) {
      const std::span<const uint8_t> row = view.Find(key);
      // A row of another length reads as a zero row, as in a fixed-row read.
      hashes[r] = row.size() == kTokenRowSize ? zelvor::LoadLittleEndian64(row.data()) : 0;
    });
  }
  // Unmasked in a pass of its own: visits may come in any order, and a pad read at a random
  // place would wait for memory where a row written there does not.
  for (size_t r = 0; r < keys.size(); ++r) hashes[r] ^= pads[r];
  return hashes;
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
