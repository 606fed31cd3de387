/*
 * Builds the indexes that the upsert tests work on and reads back what they left in the stores.
 * Both clients and the keystores opened for inspection use the same location_, so data written
 * through an index can be seen without asking that index. CreateTrained chains Create, DeepCopy
 * and the installation of a quantizer set, which FittedQuantizers can make from Blobs data.
 * Snapshot and StoredPayloadWidths find the index's records by the number that IndexId derives
 * from key_ and name_.
 */
#include "index/upsert_fixture.h"

#include <algorithm>
#include <random>
#include <span>

#include "core/byte_order.h"
#include "encrypted/hmac.h"
#include "search/kmeans.h"
#include "storage/keystore.h"

namespace zelvor::testing {

namespace {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::Keystore;

// A missing item reads as an empty vector, so an item that appears between two snapshots makes
// them differ unless it has no bytes.
std::vector<uint8_t> ConfigItem(Keystore& store, const std::string& name) {
  if (!store.ConfigItemExists(name)) return {};
  const Array2D<unsigned char> item = store.LoadConfigItem(name);
  return std::vector<uint8_t>(item.data, item.data + item.size());
}

}  // namespace

std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::ThreadSafeMemory ? "ThreadSafeMemory" : "RocksDB";
}

Array2D<float> Blobs(size_t rows, size_t dim, size_t clusters, uint32_t seed) {
  // The fixed seed makes every call with the same arguments return the same rows, centres
  // included.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = centre(rng);
  Array2D<float> data(rows, dim);
  for (size_t i = 0; i < rows; ++i) {
    // With 2 clusters and dim 3, row 3 belongs to cluster 1 and takes centres[3] to centres[5]. A
    // cluster count of 0 would divide by zero here.
    for (size_t d = 0; d < dim; ++d) data.row(i)[d] = centres[(i % clusters) * dim + d] + noise(rng);
  }
  return data;
}

QuantizerSet FittedQuantizers(const IndexConfig& config, const Array2D<float>& data, size_t n_lists) {
  QuantizerSet set;
  set.coarse = search::TrainKMeans(data, {1, n_lists, 0, 20, 0, 0.0}, config.metric);
  if (config.index_type == IndexType::IVFPQ) {
    set.pq = search::TrainKMeans(data, {config.pq_dim(), 16, 0, 20, 0, 0.0}, config.metric);
  }
  if (config.index_type == IndexType::IVFSQ) {
    search::ScalarQuantizer sq;
    sq.bits = static_cast<int32_t>(config.sq_bits());
    const float top = config.sq_bits() == 8 ? 255.0f : 65535.0f;
    for (size_t d = 0; d < data.cols; ++d) {
      // The range starts from row 0, so data needs at least one row.
      float lo = data.row(0)[d], hi = lo;
      for (size_t i = 0; i < data.rows; ++i) lo = std::min(lo, data.row(i)[d]), hi = std::max(hi, data.row(i)[d]);
      sq.minimum.push_back(lo);
      // One code step per dimension: at 8 bits a range of -1 to 4.1 gives 5.1 / 255 = 0.02. A
      // constant column gets 1 so that its scale is never zero.
      sq.scale.push_back(hi > lo ? (hi - lo) / top : 1.0f);
    }
    set.sq.push_back(sq);
  }
  return set;
}

QuantizerSet DeepCopy(const QuantizerSet& set) {
  QuantizerSet copy;
  for (const search::Codebook& codebook : set.coarse) copy.coarse.push_back({codebook.k, codebook.centroids.Clone()});
  for (const search::Codebook& codebook : set.pq) copy.pq.push_back({codebook.k, codebook.centroids.Clone()});
  copy.sq = set.sq;
  return copy;
}

// The initializers depend on the declaration order in the class: directory_ before location_, and
// location_ before both clients.
UpsertFixture::UpsertFixture()
    : location_(GetParam() == StoreKind::RocksDB ? RocksDBLocation(directory_.str()) : ThreadSafeMemoryLocation()),
      client_(MakeClient(location_)),
      gpu_client_(MakeClient(location_, 0, GPUConfig{GPUConfig::kUpsert})) {}

std::unique_ptr<EncryptedIndex> UpsertFixture::Create(IndexConfig& config, uint8_t gpu_flags) {
  // Any nonzero flag selects the client configured with kUpsert; the flag's value goes no further.
  Client& client = gpu_flags != 0 ? *gpu_client_ : *client_;
  return client.CreateIndex(name_, key_, &config, std::nullopt, &QuietLogger());
}

std::unique_ptr<EncryptedIndex> UpsertFixture::Load() { return client_->LoadIndex(name_, key_, &QuietLogger()); }

std::unique_ptr<EncryptedIndex> UpsertFixture::CreateTrained(IndexConfig& config, const QuantizerSet& set,
                                                             uint8_t gpu_flags) {
  auto index = Create(config, gpu_flags);
  EncryptedIndexTestPeer::InstallTraining(*index, DeepCopy(set));
  return index;
}

uint64_t UpsertFixture::IndexId() const {
  namespace cryptography = zelvor_encrypted_index::internal::cryptography;
  const std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(name_.data()), name_.size());
  // The id is the first eight bytes of the HMAC of the name. It must equal the id the index stores
  // under, or the key lookups would find nothing.
  return LoadBigEndian64(cryptography::ComputeHMAC256(key_, name).data());
}

StoreSnapshot UpsertFixture::Snapshot() const {
  DBConfig location = location_;
  StoreSnapshot snapshot;
  for (int role = 0; role < 6; ++role) {
    const auto store = Keystore::CreateKeystore(location, static_cast<BackingStoreType>(role));
    std::vector<uint64_t> keys = store->GetAllKeys(IndexId());
    // Sorted so that equality of snapshots does not depend on the order in which a store lists its
    // keys.
    std::sort(keys.begin(), keys.end());
    snapshot.keys[static_cast<size_t>(role)] = std::move(keys);
  }
  const auto config = Keystore::CreateKeystore(location, BackingStoreType::Config);
  snapshot.zei = ConfigItem(*config, name_ + ".zei");
  snapshot.zvs = ConfigItem(*config, name_ + ".zvs");
  return snapshot;
}

std::set<size_t> UpsertFixture::StoredPayloadWidths() const {
  DBConfig location = location_;
  const auto vectors = Keystore::CreateKeystore(location, BackingStoreType::Vectors);
  std::set<size_t> widths;
  // A 40-byte record counts as 12, the width of three floats. Equal widths collapse, so a single
  // element means that all records agree.
  for (uint64_t key : vectors->GetAllKeys(IndexId())) widths.insert(vectors->GetItem(IndexId(), key).size() - 28);
  return widths;
}

}  // namespace zelvor::testing
