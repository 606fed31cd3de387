// Batch push and batch get of 100,000 rows of 540 bytes on the PostgreSQL store and the Redis
// store (plain and TLS), each against a throw-away local server that the program starts with
// scripts/test-services (stopped at the end). A server that is not installed is left out.
//
//   BM_BatchPush/<store>   one BatchPushItemsImpl of all rows (overwrites after the first
//                          iteration); PostgreSQL: one transaction of 100 INSERTs of 1,000
//                          rows; Redis: 100,000 pipelined HSETs
//   BM_BatchGet/<store>    one BatchGetItemsImpl of all keys in one statement / one HMGET
// rows_per_second counts rows over wall-clock time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bench_context.h"
#include "bench_services.h"
#include "remote_storage/postgres_keystore.h"
#include "remote_storage/redis_keystore.h"

namespace {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::Keystore;
using zelvor_encrypted_index::internal::backing_store::PostgresKeystore;
using zelvor_encrypted_index::internal::backing_store::RedisKeystore;

constexpr size_t kRows = 100000;
constexpr size_t kRowBytes = 540;
constexpr uint64_t kSeed = 42;
constexpr uint64_t kIndex = 0x1000;

const zelvor_bench::BatchData& Batch() {
  static const zelvor_bench::BatchData batch = zelvor_bench::MakeBatch(kRows, kRowBytes, kSeed);
  return batch;
}

void BatchPush(benchmark::State& state, Keystore* store) {
  for (auto _ : state) store->BatchPushItemsImpl(kIndex, Batch().keys, Batch().rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

void BatchGet(benchmark::State& state, Keystore* store) {
  if (store->GetTotalSize(kIndex) != kRows) store->BatchPushItemsImpl(kIndex, Batch().keys, Batch().rows);
  for (auto _ : state) benchmark::DoNotOptimize(store->BatchGetItemsImpl(kIndex, Batch().keys));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zelvor_bench::AddStorageContext(kRows, kRowBytes, kSeed);
  benchmark::AddCustomContext("servers", "local, on loopback, started by scripts/test-services (PostgreSQL with "
                                         "fsync off; Redis without persistence)");
  zelvor_bench::BenchServices services("postgres redis redis-tls");
  std::vector<std::pair<std::string, std::unique_ptr<Keystore>>> stores;
  if (const std::string* postgres = services.Find("ZELVOR_TEST_POSTGRES")) {
    stores.emplace_back("Postgres", std::make_unique<PostgresKeystore>(
                                        zelvor::DBConfig(zelvor::Location::Postgres, "bench_items", *postgres),
                                        BackingStoreType::Vectors));
  }
  if (const std::string* redis = services.Find("ZELVOR_TEST_REDIS")) {
    stores.emplace_back("RedisPlain", std::make_unique<RedisKeystore>(
                                          zelvor::DBConfig(zelvor::Location::Redis, "bench_config", *redis),
                                          BackingStoreType::Vectors));
  }
  const std::string* tls = services.Find("ZELVOR_TEST_REDIS_TLS");
  const std::string* certs = services.Find("ZELVOR_TEST_CERTS");
  if (tls != nullptr && certs != nullptr) {
    stores.emplace_back("RedisTls",
                        std::make_unique<RedisKeystore>(
                            zelvor::DBConfig(zelvor::Location::Redis, "bench_config",
                                             *tls + ",db:1,ssl:true,ca_cert:" + *certs + "/ca.crt"),
                            BackingStoreType::Vectors));
  }
  if (stores.empty()) {
    // A failure, so that make bench never ends in success having measured nothing.
    std::fprintf(stderr, "neither PostgreSQL nor Redis started (see scripts/test-services); nothing to measure\n");
    return 1;
  }
  for (auto& [name, store] : stores) {
    store->SetValueSizeImpl(kIndex, kRowBytes);
    benchmark::RegisterBenchmark(("BM_BatchPush/" + name).c_str(), BatchPush, store.get())
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_BatchGet/" + name).c_str(), BatchGet, store.get())
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stores.clear();
  return 0;
}
