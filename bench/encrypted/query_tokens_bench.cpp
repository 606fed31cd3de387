// Query tokens of one 10,000-position centroid at tree depth 32: cold (no cache, every
// token recomputed along the incremental walk), cached (served from the encrypted token
// cache) and from scratch (every path recomputed, the cost the walk avoids).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "bench_context.h"
#include "encrypted/query_tokens.h"

namespace {

namespace encrypted_index = zelvor_encrypted_index::internal::encrypted_index;
using encrypted_index::SaltsAndSeeds;
using encrypted_index::cpu::EncryptedTokenCache;
using encrypted_index::cpu::GenerateQueryTokens;

constexpr uint32_t kPositions = 10000;
constexpr uint32_t kDepth = 32;

struct Centroid {
  std::vector<SaltsAndSeeds> records;
  std::vector<uint32_t> counts;
};

// The keys are fixed byte patterns, so the three rows derive their salts and seeds from the same
// input and hash the same 10,000 positions. Records are computed for one centroid and counts has a
// single entry, which is why the queries below ask for id 0.
Centroid MakeCentroid() {
  zelvor_encrypted_index::internal::cryptography::Bytes32 index_key{};
  zelvor_encrypted_index::internal::cryptography::Bytes32 name_key{};
  for (size_t i = 0; i < index_key.size(); ++i) {
    index_key[i] = static_cast<uint8_t>(i);
    name_key[i] = static_cast<uint8_t>(0x80 + i);
  }
  return {encrypted_index::ComputeAllSaltsAndSeeds(1, index_key, name_key), {kPositions}};
}

void SetPositionRate(benchmark::State& state) {
  // The library divides a kIsRate counter by elapsed time, here wall time because of UseRealTime:
  // 50 iterations in 2 s give 500,000 / 2 = 250,000 positions per second.
  state.counters["positions_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPositions, benchmark::Counter::kIsRate);
}

void BM_QueryTokensCold(benchmark::State& state) {
  const Centroid centroid = MakeCentroid();
  for (auto _ : state) {
    // With a null cache, tokens from one iteration cannot serve the next.
    auto tokens = GenerateQueryTokens({0}, centroid.records, centroid.counts, kDepth, nullptr);
    benchmark::DoNotOptimize(tokens.keys.data());
  }
  SetPositionRate(state);
}

void BM_QueryTokensCached(benchmark::State& state) {
  const Centroid centroid = MakeCentroid();
  // Local to the function, so each run starts with an empty cache; the call below fills it before
  // the loop, which keeps that miss out of the timing.
  EncryptedTokenCache cache;
  (void)GenerateQueryTokens({0}, centroid.records, centroid.counts, kDepth, &cache);
  for (auto _ : state) {
    auto tokens = GenerateQueryTokens({0}, centroid.records, centroid.counts, kDepth, &cache);
    benchmark::DoNotOptimize(tokens.keys.data());
  }
  // The filling call accounts for the one expected miss. A higher count means a timed call
  // recomputed its tokens, so the row is reported as an error.
  if (cache.getCacheMisses() != 1) state.SkipWithError("the cache missed after the first query");
  SetPositionRate(state);
}

void BM_TokensFromScratch(benchmark::State& state) {
  const Centroid centroid = MakeCentroid();
  const SaltsAndSeeds& record = centroid.records[0];
  std::vector<uint64_t> keys(kPositions);
  std::vector<uint64_t> pads(kPositions);
  for (auto _ : state) {
    for (uint32_t p = 0; p < kPositions; ++p) {
      // Each path starts again from the record's seed and reuses nothing from position p - 1:
      // 10,000 paths of 32 levels make 320,000 levels per iteration.
      encrypted_index::cpu::PerformHashing(record.salt, encrypted_index::cpu::GenerateNodeSHA3(p, record.seed, kDepth),
                                           keys, pads, p);
    }
    benchmark::DoNotOptimize(keys.data());
  }
  SetPositionRate(state);
}

BENCHMARK(BM_QueryTokensCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryTokensCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TokensFromScratch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One centroid is always computed by one thread; a larger team would only add the cost of
  // waking it.
  omp_set_num_threads(1);
  zelvor_bench::AddEncryptedContext(
      "one centroid of 10,000 positions; fixed keys (index key bytes 00..1f, name key 80..9f)",
      "tree depth 32; OpenMP team of 1 (one centroid is one thread's work)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
