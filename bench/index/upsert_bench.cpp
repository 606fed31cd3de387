// Upsert throughput of the index front beside the encrypted layer's AddItems of the same
// items, on RocksDB.
//
//   bench_index_upsert [--n N] [--threads T]
//
// N items (default 100,000) of dimension 384 (Gaussian blobs around 256 centres, seed 42)
// with a metadata text each ({"category": "c<i mod 50>", "price": <i mod 1000>, "tags":
// [...]}), ids "item<i>". Every run writes into a fresh index in a fresh RocksDB directory
// (RAM caches attached, as zelvor::Client sets them up). Each row runs at 1 thread and at
// every thread of the machine (or at T only). See bench/index/README.md for the columns.
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/machine_context.h"
#include "core/array2d.h"
#include "encrypted/client.h"
#include "index/client.h"
#include "index/index_test_support.h"
#include "search/assign_codes.h"
#include "search/kmeans.h"
#include "storage/keystore.h"

namespace {

using zelvor::Array2D;
namespace bench = zelvor::bench;
namespace search = zelvor::search;
using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::ItemBatch;
using zelvor_encrypted_index::internal::backing_store::Keystore;

constexpr size_t kDim = 384;
constexpr size_t kLists = 256;
constexpr size_t kPqDim = 48;
constexpr size_t kPqCodewords = 256;
constexpr size_t kTrainingSample = 20000;

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  return key;
}();

zelvor::Logger& QuietLogger() {
  static zelvor::Logger* logger = [] {
    auto* made = new zelvor::Logger();  // outlives every store, which may log during exit
    made->Configure("critical", true, "/dev/null");
    return made;
  }();
  return *logger;
}

struct Items {
  std::vector<std::string> ids;
  Array2D<float> vectors;
  std::vector<std::string> metadata;
};

Items MakeItems(size_t n) {
  Items items;
  std::mt19937 rng(42);
  std::normal_distribution<float> centre(0.0f, 4.0f), noise(0.0f, 1.0f);
  std::vector<float> centres(256 * kDim);
  for (float& c : centres) c = centre(rng);
  items.vectors = Array2D<float>(n, kDim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % 256;
    for (size_t d = 0; d < kDim; ++d) items.vectors.row(i)[d] = centres[c * kDim + d] + noise(rng);
    items.ids.push_back("item" + std::to_string(i));
    items.metadata.push_back("{\"category\": \"c" + std::to_string(i % 50) + "\", \"price\": " +
                             std::to_string(i % 1000) + ", \"tags\": [\"t" + std::to_string(i % 7) + "\", \"new\"]}");
  }
  return items;
}

// Index names never repeat in one run: the RAM caches are per process and keyed by index.
std::string FreshName(const std::string& stem) {
  static int serial = 0;
  return stem + std::to_string(serial++);
}

// A fresh RocksDB directory per run, removed afterwards.
class Directory {
 public:
  Directory() {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("zelvor_bench_upsert_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  zelvor::DBConfig Location() const { return {zelvor::Location::RocksDB, std::nullopt, path_.string()}; }

 private:
  std::filesystem::path path_;
};

// The encrypted layer alone: one AddItems of `batch` under `lists` into a fresh index whose
// payload rows have `payload_size` bytes.
double TimeAddItems(ItemBatch batch, const std::vector<uint32_t>& lists, size_t payload_size) {
  Directory directory;
  zelvor::DBConfig location = directory.Location();
  std::array<std::unique_ptr<Keystore>, 6> stores;
  for (int role = 0; role < 6; ++role) {
    stores[static_cast<size_t>(role)] = Keystore::CreateKeystore(location, BackingStoreType(role));
  }
  zelvor_encrypted_index::NewIndexConfig config;
  config.index_name = FreshName("bench_add_items");
  config.index_key = kKey;
  config.index_store = stores[0].get();
  config.config_store = stores[1].get();
  config.contents_store = stores[2].get();
  config.vectors_store = stores[3].get();
  config.metadata_store = stores[4].get();
  config.id_store = stores[5].get();
  config.cpu_threads = 0;
  config.tree_depth = 32;
  config.vocab_size = static_cast<int>(kLists);
  config.payload_size = payload_size;
  zelvor_encrypted_index::Client client(config, QuietLogger());
  return bench::Seconds([&] { client.AddItems(batch, lists); });
}

// One Upsert of every item into a fresh index of `config` (trained with `quantizers` when
// given).
double TimeUpsert(const Items& items, zelvor::IndexConfig& config, const zelvor::QuantizerSet* quantizers) {
  Directory directory;
  zelvor::Client client("", directory.Location(), directory.Location(), directory.Location(), 0, zelvor::GPUConfig{});
  auto index = client.CreateIndex(FreshName("bench_upsert"), kKey, &config, std::nullopt, &QuietLogger());
  if (quantizers != nullptr) {
    zelvor::QuantizerSet copy;
    for (const auto& c : quantizers->coarse) copy.coarse.push_back({c.k, c.centroids.Clone()});
    for (const auto& c : quantizers->pq) copy.pq.push_back({c.k, c.centroids.Clone()});
    zelvor::EncryptedIndexTestPeer::InstallTraining(*index, std::move(copy));
  }
  Array2D<float> vectors = items.vectors.Clone();
  const double seconds = bench::Seconds([&] { index->Upsert(items.ids, vectors, {}, items.metadata); });
  index.reset();
  return seconds;
}

void PrintRow(const std::string& row, int threads, double seconds, size_t n, double baseline) {
  std::printf("%-34s %7d %9.3f %12.0f", row.c_str(), threads, seconds, static_cast<double>(n) / seconds);
  if (baseline > 0) std::printf(" %8.2f", seconds / baseline);
  std::printf("\n");
  std::fflush(stdout);
}

void RunAt(int threads, const Items& items, const zelvor::QuantizerSet& flat, const zelvor::QuantizerSet& pq) {
  omp_set_num_threads(threads);
  const size_t n = items.ids.size();
  ItemBatch floats{items.ids, items.vectors.Clone(), {}, items.metadata};

  // Untrained: every item under list 0 with its vector.
  const double add_untrained = TimeAddItems(floats, std::vector<uint32_t>(n, 0), kDim * 4);
  PrintRow("AddItems, floats under list 0", threads, add_untrained, n, 0);
  zelvor::IndexIVFFlat untrained_flat(kDim);
  PrintRow("Upsert, untrained IVFFLAT", threads, TimeUpsert(items, untrained_flat, nullptr), n, add_untrained);
  zelvor::IndexIVFPQ untrained_pq(kDim, kPqDim);
  PrintRow("Upsert, untrained IVFPQ", threads, TimeUpsert(items, untrained_pq, nullptr), n, add_untrained);

  // Trained IVFFLAT: assignment, then the vectors under their lists.
  std::vector<uint32_t> lists;
  const double assign = bench::Seconds([&] {
    const Array2D<unsigned int> codes = search::AssignCodes(items.vectors, flat.coarse, zelvor::DistanceMetric::Euclidean);
    lists.assign(codes.data, codes.data + codes.size());
  });
  const double add_flat = assign + TimeAddItems(floats, lists, kDim * 4);
  PrintRow("assign + AddItems, floats", threads, add_flat, n, 0);
  zelvor::IndexIVFFlat trained_flat(kDim);
  PrintRow("Upsert, trained IVFFLAT", threads, TimeUpsert(items, trained_flat, &flat), n, add_flat);

  // Trained IVFPQ: assignment and PQ encoding, then the codes under their lists.
  ItemBatch codes{items.ids, Array2D<uint8_t>(n, kPqDim * 4), {}, items.metadata};
  const double encode = bench::Seconds([&] {
    const Array2D<unsigned int> assigned = search::AssignCodes(items.vectors, pq.coarse, zelvor::DistanceMetric::Euclidean);
    lists.assign(assigned.data, assigned.data + assigned.size());
    search::EncodePQ(items.vectors, pq.pq,
                     zelvor::ViewAs<uint32_t>(std::get<Array2D<uint8_t>>(codes.payload).view()));
  });
  const double add_pq = encode + TimeAddItems(codes, lists, kPqDim * 4);
  PrintRow("assign + encode + AddItems, codes", threads, add_pq, n, 0);
  zelvor::IndexIVFPQ trained_pq(kDim, kPqDim);
  PrintRow("Upsert, trained IVFPQ", threads, TimeUpsert(items, trained_pq, &pq), n, add_pq);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 100000;
  int only_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--n") == 0) n = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--threads") == 0) only_threads = std::atoi(argv[i + 1]);
  }
  const int all_threads = omp_get_max_threads();
  std::printf("cpu: %s; openmp threads: %d; build: %s; load average: %s; OMP_WAIT_POLICY: %s\n",
              bench::CpuModel().c_str(), all_threads, bench::BuildDescription().c_str(), bench::LoadAverage().c_str(),
              bench::WaitPolicy().c_str());
  std::printf("data: %zu items of dimension %zu, blobs around 256 centres, seed 42, metadata text per item\n", n, kDim);
  std::printf("index: n_lists %zu; IVFPQ pq_dim %zu x %zu codewords; Euclidean; RocksDB, fresh directory per row\n\n",
              kLists, kPqDim, kPqCodewords);

  const Items items = MakeItems(n);
  Array2D<float> sample(std::min(n, kTrainingSample), kDim);
  std::memcpy(sample.data, items.vectors.data, sample.size() * sizeof(float));
  zelvor::QuantizerSet flat, pq;
  flat.coarse = search::TrainKMeans(sample, {1, kLists, 0, 10, 0, 0.0}, zelvor::DistanceMetric::Euclidean);
  pq.coarse = flat.coarse;
  pq.pq = search::TrainKMeans(sample, {kPqDim, kPqCodewords, 0, 10, 0, 0.0}, zelvor::DistanceMetric::Euclidean);

  std::printf("%-34s %7s %9s %12s %8s\n", "row", "threads", "seconds", "items/s", "x base");
  for (const int threads : only_threads > 0 ? std::vector<int>{only_threads} : std::vector<int>{1, all_threads}) {
    RunAt(threads, items, flat, pq);
  }
  return 0;
}
