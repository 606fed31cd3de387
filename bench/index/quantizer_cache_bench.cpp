// The quantizer cache's Get (parallel chunk decryption and in-place parsing) of a realistic
// trained set, beside bulk AES-256-GCM record decryption of the same number of bytes.
//
// Set: 4,096 coarse centroids of dimension 384 and a product quantizer of 48 sub-spaces of 256
// centroids (8 columns each), values uniform in [-1, 1) from std::mt19937_64 seeded with 42.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <string>
#include <vector>

#include "common/machine_context.h"
#include "encrypted/aes_gcm_records.h"
#include "index/quantizer_cache.h"
#include "index/quantizer_image.h"

namespace {

namespace cryptography = zelvor_encrypted_index::internal::cryptography;
using zelvor::Array2D;
using zelvor::QuantizerCache;
using zelvor::QuantizerCacheKey;
using zelvor::QuantizerSet;

constexpr uint64_t kSeed = 42;
constexpr int kCoarseLists = 4096;
constexpr size_t kDimension = 384;
// Must divide kDimension without remainder, because the sub-space width is an integer quotient:
// 384 / 48 = 8 columns.
constexpr int kSubspaces = 48;
constexpr int kCodewords = 256;
// The vectors role's payload: a 128-dimension float row.
constexpr size_t kRecordPlaintext = 512;

// The coarse call draws 4,096 * 384 = 1,572,864 floats. Every codebook takes its values from the
// caller's generator, so changing the order of the calls changes the data.
zelvor::search::Codebook RandomCodebook(std::mt19937_64& random, int k, size_t cols) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> values(static_cast<size_t>(k) * cols);
  for (float& v : values) v = value(random);
  return {k, Array2D<float>(values, cols)};
}

struct Data {
  std::array<uint8_t, 32> key{};
  QuantizerCacheKey entry{"bench", "quantizers"};
  QuantizerCache cache;
  uint64_t image_bytes = 0;
  // Records whose plaintext adds up to the image size, for the bulk-decryption row.
  size_t record_count = 0;
  Array2D<uint8_t> records;
};

// Built on the first call, then shared by main and both benchmarks. The object is never deleted,
// so its cache is not torn down at exit.
Data& SharedData() {
  static Data* data = [] {
    auto* made = new Data();
    std::mt19937_64 random(kSeed);
    for (uint8_t& byte : made->key) byte = static_cast<uint8_t>(random());
    QuantizerSet set;
    set.coarse.push_back(RandomCodebook(random, kCoarseLists, kDimension));
    for (int s = 0; s < kSubspaces; ++s) set.pq.push_back(RandomCodebook(random, kCodewords, kDimension / kSubspaces));
    // Serialized here just for its length, which sizes the record set below and sets the bytes
    // counted per Get.
    made->image_bytes = zelvor::SerializeQuantizerImage(set).size();
    made->cache.Put(made->entry, made->key, set, {1, true});

    // Rounds up to whole records: an image of 1,000 bytes would need (1,000 + 511) / 512 = 2
    // records, or 1,024 bytes. The two rows therefore differ by less than one record.
    made->record_count = (made->image_bytes + kRecordPlaintext - 1) / kRecordPlaintext;
    std::vector<uint8_t> plaintext(made->record_count * kRecordPlaintext);
    for (uint8_t& byte : plaintext) byte = static_cast<uint8_t>(random());
    made->records = cryptography::EncryptItemsFixed(plaintext.data(), made->record_count, kRecordPlaintext, made->key);
    return made;
  }();
  return *data;
}

void SetThroughput(benchmark::State& state, uint64_t bytes_per_iteration) {
  // Decimal gigabytes: 100 iterations of 5,000,000 bytes are 0.5 GB, and over 0.25 s of wall time
  // that reports 2 GB_per_s.
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  state.counters["GB_per_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

void BM_QuantizerCacheGet(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  Data& data = SharedData();
  for (auto _ : state) {
    // The hit lives for one iteration, so releasing it is timed along with the Get.
    zelvor::CachedQuantizers hit = data.cache.Get(data.entry, data.key);
    if (!hit.set) state.SkipWithError("cache miss");
    benchmark::DoNotOptimize(hit.set->coarse[0].centroids.data);
  }
  SetThroughput(state, data.image_bytes);
}

void BM_BulkRecordDecrypt(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  Data& data = SharedData();
  // Allocated once before the loop, so the timing covers decryption into memory that has already
  // been written.
  std::vector<uint8_t> output(data.record_count * kRecordPlaintext);
  for (auto _ : state) {
    cryptography::DecryptItemsFixedInto(data.records.data, data.record_count, data.records.cols, data.key,
                                        output.data(), kRecordPlaintext);
    benchmark::ClobberMemory();
  }
  // Counts plaintext bytes, not the encrypted row width, and uses the rounded-up total that is
  // really decrypted.
  SetThroughput(state, data.record_count * kRecordPlaintext);
}

void ThreadCounts(benchmark::internal::Benchmark* bench) {
  bench->ArgName("omp")->Arg(1);
  // Skipped on a single-thread machine, where it would repeat the row above; with 16 threads the
  // rows are omp:1 and omp:16.
  if (omp_get_max_threads() > 1) bench->Arg(omp_get_max_threads());
  bench->UseRealTime();
}

BENCHMARK(BM_QuantizerCacheGet)->Apply(ThreadCounts);
BENCHMARK(BM_BulkRecordDecrypt)->Apply(ThreadCounts);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpu_model", zelvor::bench::CpuModel());
  // Read before any benchmark runs, since each one changes the OpenMP thread count through
  // omp_set_num_threads.
  benchmark::AddCustomContext("openmp_max_threads", std::to_string(zelvor::bench::OpenMPThreads()));
  benchmark::AddCustomContext("load_average", zelvor::bench::LoadAverage());
  benchmark::AddCustomContext("build", zelvor::bench::BuildDescription());
  benchmark::AddCustomContext("data", "4,096 x 384 coarse centroids + 48 x 256 x 8 PQ codewords, seed 42");
  // This call also builds the shared data, so the setup is done before the first benchmark starts.
  benchmark::AddCustomContext("image_bytes", std::to_string(SharedData().image_bytes));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
