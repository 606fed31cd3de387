// The fixture of the upsert and get tests: one index name on the stores of one kind, the raw
// contents of those stores, and trained indexes made without the training code (quantizers
// fitted here, installed as training leaves them).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/index_test_support.h"

namespace zelvor::testing {

// The parts written one after the other into one text (a chain of "..." + std::string trips
// a false -Wrestrict warning of GCC 12).
template <typename... Parts>
std::string Text(const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  return text.str();
}

enum class StoreKind { ThreadSafeMemory, RocksDB };
std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info);
inline const auto kStoreKinds = ::testing::Values(StoreKind::ThreadSafeMemory, StoreKind::RocksDB);

// What the six stores hold for one index, read from the stores themselves (never a RAM
// cache): the keys of every role and the bytes of both configuration items.
struct StoreSnapshot {
  std::array<std::vector<uint64_t>, 6> keys;  // sorted, by BackingStoreType
  std::vector<uint8_t> zei, zvs;
  bool operator==(const StoreSnapshot&) const = default;
};

// `rows` vectors of `dim` around `clusters` centres drawn from `seed`, row i near centre
// i mod clusters.
Array2D<float> Blobs(size_t rows, size_t dim, size_t clusters, uint32_t seed);

// Quantizers fitted to `data` for `config`: k-means coarse lists, 16-codeword PQ codebooks for
// IVFPQ, a scalar quantizer over the data's range for IVFSQ.
QuantizerSet FittedQuantizers(const IndexConfig& config, const Array2D<float>& data, size_t n_lists);

// A copy with centroid tables of its own (copies of a QuantizerSet share them, and installing a
// set wipes it).
QuantizerSet DeepCopy(const QuantizerSet& set);

class UpsertFixture : public ::testing::TestWithParam<StoreKind> {
 protected:
  UpsertFixture();

  std::unique_ptr<EncryptedIndex> Create(IndexConfig& config, uint8_t gpu_flags = 0);
  std::unique_ptr<EncryptedIndex> Load();
  // An empty index of `config` made trained with `set`.
  std::unique_ptr<EncryptedIndex> CreateTrained(IndexConfig& config, const QuantizerSet& set, uint8_t gpu_flags = 0);
  [[nodiscard]] StoreSnapshot Snapshot() const;
  // The widths of the payload records in the vectors store (each record less its 28 bytes of
  // IV and tag), read from the store itself.
  [[nodiscard]] std::set<size_t> StoredPayloadWidths() const;
  [[nodiscard]] uint64_t IndexId() const;

  ScratchDirectory directory_;
  DBConfig location_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Client> gpu_client_;
  const std::string name_ = UniqueIndexName("upsert");
  const std::array<uint8_t, 32> key_ = TestKey(5);
};

}  // namespace zelvor::testing
