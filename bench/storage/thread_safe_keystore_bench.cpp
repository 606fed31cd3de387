// Batch push and batch get of 100,000 rows of 540 bytes on the thread-safe memory store.
//
//   BM_BatchPush/threads:T     T callers, each pushing its own batch into its own index.
//   BM_BatchGet/threads:T      T callers, each reading its own batch back; OpenMP held to 1.
//   BM_BatchGetOpenMP/omp:T    one caller whose read spreads over an OpenMP team of T.
// rows_per_second counts the rows of all callers over wall-clock time.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <thread>

#include "bench_context.h"
#include "storage/thread_safe_memory_keystore.h"

namespace {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

constexpr size_t kRows = 100000;
constexpr size_t kRowBytes = 540;  // a 128-dimension float payload + 28 bytes of AES-GCM framing
constexpr uint64_t kSeed = 42;

const zelvor_bench::BatchData& Batch() {
  static const zelvor_bench::BatchData batch = zelvor_bench::MakeBatch(kRows, kRowBytes, kSeed);
  return batch;
}

ThreadSafeMemoryKeystore MakeStore() {
  zelvor::DBConfig config;
  return ThreadSafeMemoryKeystore(config, BackingStoreType::Vectors);
}

uint64_t IndexOf(int caller) { return 0x1000 + static_cast<uint64_t>(caller) * 16; }

void BM_BatchPush(benchmark::State& state) {
  ThreadSafeMemoryKeystore store = MakeStore();
  const uint64_t index = IndexOf(state.thread_index());
  store.SetValueSizeImpl(index, kRowBytes);
  for (auto _ : state) store.BatchPushItemsImpl(index, Batch().keys, Batch().rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

void FillForReads(ThreadSafeMemoryKeystore& store, uint64_t index) {
  store.SetValueSizeImpl(index, kRowBytes);
  if (store.GetTotalSize(index) != kRows) store.BatchPushItemsImpl(index, Batch().keys, Batch().rows);
}

void BM_BatchGet(benchmark::State& state) {
  omp_set_num_threads(1);
  ThreadSafeMemoryKeystore store = MakeStore();
  const uint64_t index = IndexOf(state.thread_index());
  FillForReads(store, index);
  for (auto _ : state) benchmark::DoNotOptimize(store.BatchGetItemsImpl(index, Batch().keys));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BatchGetOpenMP(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  ThreadSafeMemoryKeystore store = MakeStore();
  FillForReads(store, IndexOf(0));
  for (auto _ : state) benchmark::DoNotOptimize(store.BatchGetItemsImpl(IndexOf(0), Batch().keys));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

const int kAllThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_BatchPush)->Threads(1)->Threads(kAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchGet)->Threads(1)->Threads(kAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchGetOpenMP)->ArgName("omp")->Arg(1)->Arg(kAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zelvor_bench::AddStorageContext(kRows, kRowBytes, kSeed);
  benchmark::AddCustomContext("store", "ThreadSafeMemoryKeystore, value size 540");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
