// The encrypted client end to end: adding 100,000 items of dimension 128, and retrieving the
// neighbours of all 32 centroids (3,125 candidates each), on the thread-safe memory store and
// on RocksDB, the latter with loaded RAM caches and with the caches detached (reads from the
// databases).
//
//   BM_AddItems/<store>           one AddItems of all items into a fresh index
//   BM_RetrieveNeighbors/<store>  one RetrieveNeighbors of all 32 centroids; the tokens come
//                                 from the client's token cache, warm after the first call
//   BM_DecryptOnly                DecryptItemsFixedInto of the same 100,000 payload records,
//                                 already in one buffer: the decryption alone
//
// Counters: items_per_second and candidates_per_second over wall-clock time;
// x_decrypt_only = retrieval time / time of the decryption alone of the same records on the
// same OpenMP team, measured right after (target for a loaded cache: at most 1.5).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "bench_context.h"
#include "core/byte_order.h"
#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"
#include "encrypted/hmac.h"
#include "storage/thread_safe_memory_keystore.h"  // GetCache() hands the cache out as its own class

namespace {

namespace cryptography = zelvor_encrypted_index::internal::cryptography;
using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::Client;
using zelvor_encrypted_index::ExistingIndexConfig;
using zelvor_encrypted_index::ItemBatch;
using zelvor_encrypted_index::NewIndexConfig;
using zelvor_encrypted_index::RetrieveNeighborsResult;
using zelvor_encrypted_index::internal::backing_store::Keystore;

constexpr size_t kItems = 100000;
constexpr size_t kDimension = 128;
constexpr size_t kPayloadBytes = kDimension * sizeof(float);
constexpr uint32_t kCentroids = 32;
constexpr uint64_t kSeed = 42;

// Names differ per store kind: a RAM cache and the thread-safe memory store keep their data in
// the same process-wide registries, so one index id must not be used by both.
const char* const kQueryIndexNames[] = {"bench_query_memory", "bench_query_rocksdb", "bench_query_rocksdb"};

enum StoreKind : int64_t { kThreadSafeMemory = 0, kRocksDBCached = 1, kRocksDBUncached = 2 };

const std::filesystem::path& BaseDirectory() {
  static const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("zelvor_bench_client_" + std::to_string(::getpid()));
  return base;
}

zelvor::Logger& QuietLogger() {
  static zelvor::Logger* logger = [] {
    auto* made = new zelvor::Logger();  // outlives every store, which may log during exit
    made->Configure("critical", true, "/dev/null");
    return made;
  }();
  return *logger;
}

const cryptography::Bytes32 kIndexKey = [] {
  cryptography::Bytes32 key{};
  std::mt19937_64 random(kSeed + 1);
  for (uint8_t& byte : key) byte = static_cast<uint8_t>(random());
  return key;
}();

// Items first .. first + count - 1: ids "item<i>", uniform floats in [-1, 1) from
// std::mt19937_64 seeded with 42 + first, centroid i mod 32.
struct Items {
  ItemBatch batch;
  std::vector<uint32_t> centroids;
};

Items MakeItems(size_t first, size_t count) {
  Items made;
  std::mt19937_64 random(kSeed + first);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  zelvor::Array2D<float> vectors(count, kDimension);
  for (uint64_t i = 0; i < count * kDimension; ++i) vectors.data[i] = uniform(random);
  for (size_t i = first; i < first + count; ++i) {
    made.batch.ids.push_back("item" + std::to_string(i));
    made.centroids.push_back(static_cast<uint32_t>(i % kCentroids));
  }
  made.batch.payload = std::move(vectors);
  return made;
}

const Items& SharedItems() {
  static const Items items = MakeItems(0, kItems);
  return items;
}

// The six stores of one kind. Both RocksDB kinds open the one directory, so they share its
// databases and the process's RAM caches; the uncached kind detaches them.
class Stores {
 public:
  explicit Stores(StoreKind kind) {
    const bool rocksdb = kind != kThreadSafeMemory;
    zelvor::DBConfig config(rocksdb ? zelvor::Location::RocksDB : zelvor::Location::ThreadSafeMemory, std::nullopt,
                            rocksdb ? std::optional(BaseDirectory().string()) : std::nullopt);
    for (int role = 0; role < 6; ++role) {
      stores_[static_cast<size_t>(role)] = Keystore::CreateKeystore(config, static_cast<BackingStoreType>(role));
    }
  }
  template <typename Config>
  void Lend(Config& config) const {
    config.index_key = kIndexKey;
    config.index_store = stores_[0].get();
    config.config_store = stores_[1].get();
    config.contents_store = stores_[2].get();
    config.vectors_store = stores_[3].get();
    config.metadata_store = stores_[4].get();
    config.id_store = stores_[5].get();
    config.cpu_threads = 0;  // the process's OpenMP team, set per benchmark
    config.gpu_accelerated = 0;
  }
  void DetachCaches() const {
    for (const auto& store : stores_) store->DisableCache();
  }
  Keystore& vectors() const { return *stores_[3]; }

 private:
  std::array<std::unique_ptr<Keystore>, 6> stores_;
};

std::unique_ptr<Client> CreateIndex(const Stores& stores, const std::string& name) {
  NewIndexConfig config;
  config.index_name = name;
  config.tree_depth = 32;
  config.vocab_size = static_cast<int>(kCentroids);
  config.payload_size = kPayloadBytes;
  stores.Lend(config);
  return std::make_unique<Client>(config, QuietLogger());
}

// One filled index per store kind, built on first use and kept to the end of the run.
struct QueryIndex {
  std::unique_ptr<Stores> stores;
  std::unique_ptr<Client> client;
};

std::map<int64_t, QueryIndex>& QueryIndexes() {
  static std::map<int64_t, QueryIndex> indexes;
  return indexes;
}

QueryIndex& FilledIndex(StoreKind kind) {
  QueryIndex& index = QueryIndexes()[kind];
  if (index.client) return index;
  if (kind == kRocksDBUncached) FilledIndex(kRocksDBCached);  // the same stored index, opened again
  index.stores = std::make_unique<Stores>(kind);
  if (kind == kRocksDBUncached) {
    ExistingIndexConfig config;
    config.index_name = kQueryIndexNames[kind];
    index.stores->Lend(config);
    index.client = std::make_unique<Client>(config, QuietLogger());
    index.stores->DetachCaches();
    return index;
  }
  index.client = CreateIndex(*index.stores, kQueryIndexNames[kind]);
  ItemBatch batch = SharedItems().batch;
  index.client->AddItems(batch, SharedItems().centroids);
  return index;
}

std::vector<uint32_t> AllCentroids() {
  std::vector<uint32_t> probe(kCentroids);
  for (uint32_t c = 0; c < kCentroids; ++c) probe[c] = c;
  return probe;
}

// The payload records of every candidate, in candidate order, in one buffer, with their key.
struct CandidateRecords {
  zelvor::Array2D<uint8_t> records;
  cryptography::Bytes32 key{};
};

// The payload records of every candidate of all centroids of `name`, read from `vectors`
// (a store or a loaded cache) in candidate order into one buffer, with their key.
CandidateRecords ReadCandidateRecords(Client& client, Keystore& vectors, const std::string& name) {
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = AllCentroids();
  client.RetrieveNeighbors(probe, result);
  const auto text = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const cryptography::Bytes32 name_key = cryptography::ComputeHMAC256(kIndexKey, text(name));
  const uint64_t index_id = zelvor::LoadBigEndian64(name_key.data());
  CandidateRecords made;
  made.key = cryptography::ComputeHMAC256(kIndexKey, text(name + ".vectors"));
  made.records = vectors.BatchGetItemsImpl(index_id, result.matching_ids);
  return made;
}

const CandidateRecords& SharedCandidateRecords() {
  static const CandidateRecords candidates = [] {
    QueryIndex& index = FilledIndex(kThreadSafeMemory);
    return ReadCandidateRecords(*index.client, index.stores->vectors(), kQueryIndexNames[kThreadSafeMemory]);
  }();
  return candidates;
}

// Wall-clock and calling-thread CPU seconds of one run of `work`. On a one-thread team the
// thread's CPU time is all the work, and it holds up better than wall-clock time on a
// machine that other jobs load.
struct Seconds {
  double wall = 0;
  double thread_cpu = 0;
};

double ThreadCpuNow() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Work>
Seconds Timed(Work&& work) {
  const double cpu_start = ThreadCpuNow();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ThreadCpuNow() - cpu_start};
}

// Seconds of one decryption of all `candidates` into `output`, on the current OpenMP team.
Seconds DecryptSeconds(const CandidateRecords& candidates, std::vector<uint8_t>& output) {
  return Timed([&] {
    cryptography::DecryptItemsFixedInto(candidates.records.data, candidates.records.rows, candidates.records.cols,
                                        candidates.key, output.data(), kPayloadBytes);
  });
}

double DecryptOnlySeconds(int rounds) {
  const CandidateRecords& candidates = SharedCandidateRecords();
  std::vector<uint8_t> output(candidates.records.rows * kPayloadBytes);
  double seconds = 0;
  for (int round = 0; round < rounds; ++round) seconds += DecryptSeconds(candidates, output).wall;
  return seconds / rounds;
}

// Indexes of `count` items on RocksDB whose RAM caches are loaded (every write goes through
// to them), keyed by item count, built on first use and kept to the end of the run.
struct CachedIndex {
  QueryIndex index;
  CandidateRecords candidates;  // read from the loaded vectors cache
};

std::map<int64_t, CachedIndex>& CachedIndexes() {
  static std::map<int64_t, CachedIndex> indexes;
  return indexes;
}

CachedIndex& FilledCachedIndex(size_t count) {
  CachedIndex& cached = CachedIndexes()[static_cast<int64_t>(count)];
  if (cached.index.client) return cached;
  const std::string name = "bench_cached_" + std::to_string(count);
  cached.index.stores = std::make_unique<Stores>(kRocksDBCached);
  cached.index.client = CreateIndex(*cached.index.stores, name);
  constexpr size_t kAddBatch = 100000;  // bounds the plaintext held at once
  for (size_t first = 0; first < count; first += kAddBatch) {
    Items items = MakeItems(first, std::min(kAddBatch, count - first));
    cached.index.client->AddItems(items.batch, items.centroids);
  }
  Keystore& vectors = cached.index.stores->vectors();
  if (!vectors.IsCacheLoaded()) throw std::runtime_error("the vectors cache of " + name + " is not loaded");
  cached.candidates = ReadCandidateRecords(*cached.index.client, *vectors.GetCache(), name);
  return cached;
}

void SetThreads(int64_t threads) { omp_set_num_threads(static_cast<int>(threads)); }

void BM_AddItems(benchmark::State& state) {
  SetThreads(state.range(1));
  const Stores stores(static_cast<StoreKind>(state.range(0)));
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Client> client = CreateIndex(stores, "bench_add_" + std::to_string(round++));
    if (state.range(0) == kRocksDBUncached) stores.DetachCaches();
    ItemBatch batch = SharedItems().batch;
    state.ResumeTiming();
    client->AddItems(batch, SharedItems().centroids);
    state.PauseTiming();
    client->DeleteIndex(true);
    client.reset();
    state.ResumeTiming();
  }
  state.counters["items_per_second"] =
      benchmark::Counter(static_cast<double>(kItems * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RetrieveNeighbors(benchmark::State& state) {
  QueryIndex& index = FilledIndex(static_cast<StoreKind>(state.range(0)));
  SetThreads(state.range(1));
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = AllCentroids();
  index.client->RetrieveNeighbors(probe, result);  // fills the token cache
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    index.client->RetrieveNeighbors(probe, result);
    benchmark::DoNotOptimize(result.embeddings.data);
  }
  const double seconds_per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  const double candidates = static_cast<double>(result.matching_ids.size());
  state.counters["candidates_per_second"] =
      benchmark::Counter(candidates * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_decrypt_only"] = seconds_per_call / DecryptOnlySeconds(static_cast<int>(state.iterations()));
}

// Each iteration times one retrieval of every candidate, then the bare decryption of the same
// records on the same team right after it; the iteration time is the retrieval's.
void BM_RetrieveFromLoadedCache(benchmark::State& state) {
  CachedIndex& cached = FilledCachedIndex(static_cast<size_t>(state.range(0)));
  SetThreads(state.range(1));
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = AllCentroids();
  cached.index.client->RetrieveNeighbors(probe, result);  // fills the token cache
  std::vector<uint8_t> output(cached.candidates.records.rows * kPayloadBytes);
  Seconds retrieve_total;
  Seconds decrypt_total;
  for (auto _ : state) {
    const Seconds retrieve = Timed([&] { cached.index.client->RetrieveNeighbors(probe, result); });
    benchmark::DoNotOptimize(result.embeddings.data);
    state.SetIterationTime(retrieve.wall);
    const Seconds decrypt = DecryptSeconds(cached.candidates, output);
    retrieve_total.wall += retrieve.wall;
    retrieve_total.thread_cpu += retrieve.thread_cpu;
    decrypt_total.wall += decrypt.wall;
    decrypt_total.thread_cpu += decrypt.thread_cpu;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["candidates_per_second"] = benchmark::Counter(
      static_cast<double>(result.matching_ids.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["decrypt_ms"] = decrypt_total.wall / iterations * 1e3;
  state.counters["x_decrypt_only"] = retrieve_total.wall / decrypt_total.wall;
  if (state.range(1) == 1) state.counters["x_decrypt_only_cpu"] = retrieve_total.thread_cpu / decrypt_total.thread_cpu;
}

void BM_DecryptOnly(benchmark::State& state) {
  SetThreads(state.range(0));
  const CandidateRecords& candidates = SharedCandidateRecords();
  std::vector<uint8_t> output(candidates.records.rows * kPayloadBytes);
  for (auto _ : state) {
    cryptography::DecryptItemsFixedInto(candidates.records.data, candidates.records.rows, candidates.records.cols,
                                        candidates.key, output.data(), kPayloadBytes);
    benchmark::ClobberMemory();
  }
  state.counters["candidates_per_second"] = benchmark::Counter(
      static_cast<double>(candidates.records.rows * state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: store kind (retrieval and adding only), OpenMP threads (1 and all).
void StoresAndThreads(benchmark::internal::Benchmark* benchmark) {
  const int all = omp_get_max_threads();
  for (int64_t kind : {kThreadSafeMemory, kRocksDBCached, kRocksDBUncached}) {
    benchmark->Args({kind, 1});
    if (all > 1) benchmark->Args({kind, all});
  }
  benchmark->ArgNames({"store", "omp"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void ItemsAndThreads(benchmark::internal::Benchmark* benchmark) {
  const int all = omp_get_max_threads();
  for (int64_t items : {100000, 1000000}) {
    benchmark->Args({items, 1});
    if (all > 1) benchmark->Args({items, all});
  }
  benchmark->ArgNames({"items", "omp"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

void Threads(benchmark::internal::Benchmark* benchmark) {
  const int all = omp_get_max_threads();
  benchmark->Arg(1);
  if (all > 1) benchmark->Arg(all);
  benchmark->ArgName("omp")->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_AddItems)->Apply(StoresAndThreads)->Iterations(2);
BENCHMARK(BM_RetrieveNeighbors)->Apply(StoresAndThreads);
BENCHMARK(BM_DecryptOnly)->Apply(Threads);
BENCHMARK(BM_RetrieveFromLoadedCache)->Apply(ItemsAndThreads);

}  // namespace

int main(int argc, char** argv) {
  zelvor_bench::AddEncryptedContext(
      "100,000 items of dimension 128 (float32 uniform in [-1, 1), std::mt19937_64 seed 42), ids item<i>, "
      "centroid i mod 32 (3,125 per centroid); payload records of 540 bytes",
      "tree depth 32, vocabulary 32, payload 512 bytes; store:0 thread-safe memory, 1 RocksDB with loaded RAM "
      "caches, 2 RocksDB with caches detached; omp:T = OpenMP team of T threads");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QueryIndexes().clear();  // clients and stores close before their directory goes
  CachedIndexes().clear();
  std::error_code ignored;
  std::filesystem::remove_all(BaseDirectory(), ignored);
  return 0;
}
