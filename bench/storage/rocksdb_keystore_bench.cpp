// Batch push and batch get of 100,000 rows of 540 bytes on the RocksDB store, in a fresh
// database under the system's temporary directory (removed at the end).
//
//   BM_BatchPush   one BatchPushItemsImpl of all rows (one write batch; overwrites after the
//                  first iteration)
//   BM_BatchGet    one BatchGetItemsImpl of all keys (one MultiGet), keys in random order
// rows_per_second counts rows over wall-clock time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench_context.h"
#include "storage/rocksdb_keystore.h"

namespace {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::RocksDBKeystore;

constexpr size_t kRows = 100000;
constexpr size_t kRowBytes = 540;
constexpr uint64_t kSeed = 42;
constexpr uint64_t kIndex = 0x1000;

const zelvor_bench::BatchData& Batch() {
  static const zelvor_bench::BatchData batch = zelvor_bench::MakeBatch(kRows, kRowBytes, kSeed);
  return batch;
}

const std::filesystem::path& BaseDirectory() {
  static const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("zelvor_bench_rocksdb_" + std::to_string(::getpid()));
  return base;
}

// Opened in main before any timing, closed before the directory is removed.
std::unique_ptr<RocksDBKeystore> g_store;

RocksDBKeystore& Store() { return *g_store; }

void BM_BatchPush(benchmark::State& state) {
  for (auto _ : state) Store().BatchPushItemsImpl(kIndex, Batch().keys, Batch().rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BatchGet(benchmark::State& state) {
  if (Store().GetTotalSize(kIndex) != kRows) Store().BatchPushItemsImpl(kIndex, Batch().keys, Batch().rows);
  for (auto _ : state) benchmark::DoNotOptimize(Store().BatchGetItemsImpl(kIndex, Batch().keys));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BatchPush)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zelvor_bench::AddStorageContext(kRows, kRowBytes, kSeed);
  benchmark::AddCustomContext("store", "RocksDBKeystore, value size 540, fresh database in " +
                                           BaseDirectory().string() + ", default store options");
  zelvor::DBConfig config(zelvor::Location::RocksDB, std::nullopt, BaseDirectory().string());
  g_store = std::make_unique<RocksDBKeystore>(config, BackingStoreType::Vectors);
  g_store->SetValueSizeImpl(kIndex, kRowBytes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_store.reset();
  std::error_code ignored;
  std::filesystem::remove_all(BaseDirectory(), ignored);
  return 0;
}
