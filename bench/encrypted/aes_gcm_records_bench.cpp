// Bulk AES-256-GCM record decryption (and encryption) of the vectors role's rows: 100,000
// records of 540 bytes (512 plaintext bytes, a 128-dimension float payload).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "bench_context.h"
#include "encrypted/aes_gcm_records.h"

namespace {

namespace cryptography = zelvor_encrypted_index::internal::cryptography;
using cryptography::Bytes32;
using zelvor::Array2D;

// Measures AES-256-GCM throughput over one shared set of random records, in bulk calls that run on
// an OpenMP team and in a bare single-threaded OpenSSL loop. SharedData encrypts the records on
// first use, and the benchmarks then only read them. Each benchmark fetches that data before its
// timed loop, so the setup is not counted, and ends in SetThroughput, which makes the rates
// comparable.
constexpr size_t kCount = 100000;
constexpr size_t kPlaintextBytes = 512;
constexpr size_t kRecordBytes = kPlaintextBytes + cryptography::kRecordOverhead;
constexpr uint64_t kSeed = 42;

struct Data {
  Bytes32 key{};
  std::vector<uint8_t> plaintext;
  Array2D<uint8_t> records;
};

const Data& SharedData() {
  static const Data data = [] {
    // The fixed seed repeats the same key and plaintext in every run, as long as the key is drawn
    // first.
    std::mt19937_64 random(kSeed);
    Data made;
    for (uint8_t& byte : made.key) byte = static_cast<uint8_t>(random());
    made.plaintext.resize(kCount * kPlaintextBytes);
    for (uint8_t& byte : made.plaintext) byte = static_cast<uint8_t>(random());
    made.records = cryptography::EncryptItemsFixed(made.plaintext.data(), kCount, kPlaintextBytes, made.key);
    return made;
  }();
  return data;
}

// Record bytes per second of wall-clock time, and the same per OpenMP thread (per core).
void SetThroughput(benchmark::State& state, int threads) {
  // Counts whole records, IV and tag included: one iteration is 100,000 * 540 = 54 MB, so 10 ms
  // would show as 5.4 GB/s.
  const double bytes = static_cast<double>(state.iterations()) * kCount * kRecordBytes;
  state.counters["GB_per_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["GB_per_s_per_core"] = benchmark::Counter(bytes / 1e9 / threads, benchmark::Counter::kIsRate);
}

void BM_DecryptItemsFixed(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Data& data = SharedData();
  omp_set_num_threads(threads);
  // Allocated once outside the loop, so the time holds decryption alone.
  std::vector<uint8_t> output(kCount * kPlaintextBytes);
  for (auto _ : state) {
    cryptography::DecryptItemsFixedInto(data.records.data, kCount, kRecordBytes, data.key, output.data(), kPlaintextBytes);
    benchmark::ClobberMemory();
  }
  SetThroughput(state, threads);
}

void BM_EncryptItemsFixed(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Data& data = SharedData();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    // The result array is created and destroyed in each iteration, so that cost is part of the
    // encryption time.
    Array2D<uint8_t> records = cryptography::EncryptItemsFixed(data.plaintext.data(), kCount, kPlaintextBytes, data.key);
    benchmark::DoNotOptimize(records.data);
  }
  SetThroughput(state, threads);
}

// The bare per-message limit on one core: one context, per record only IV, update, tag and
// final, with no record handling around it.
void BM_EvpPerMessageLimit(benchmark::State& state) {
  const Data& data = SharedData();
  std::vector<uint8_t> output(kPlaintextBytes);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Sets cipher and key once; the loop passes only a new IV, which spares the key setup per
  // record.
  EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, data.key.data(), nullptr);
  int ok = 1;
  for (auto _ : state) {
    for (size_t i = 0; i < kCount; ++i) {
      const uint8_t* record = data.records.row(i);
      int written = 0;
      ok &= EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, record);
      // A record is laid out as IV in bytes 0-11, ciphertext in 12-523 and tag in 524-539. Each
      // record overwrites the same 512 output bytes.
      ok &= EVP_DecryptUpdate(context, output.data(), &written, record + 12, kPlaintextBytes);
      // The tag must be set before the final call, which compares it.
      ok &= EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(record + 12 + kPlaintextBytes));
      // A failure may be negative, and -1 has its low bit set, so it is mapped to 0 before the &=.
      ok &= EVP_DecryptFinal_ex(context, output.data() + written, &written) > 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(output.data());
  }
  EVP_CIPHER_CTX_free(context);
  if (ok != 1) state.SkipWithError("a record failed to decrypt");
  SetThroughput(state, 1);
}

// Registers one thread and the full team, without a duplicate on a single-thread machine. It runs
// during static initialization, before a benchmark changes the team size, so the maximum is still
// the process default.
void ThreadCounts(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1);
  const int all = omp_get_max_threads();
  if (all > 1) benchmark->Arg(all);
  // Real time is needed because the main thread's CPU time would miss the work of the other team
  // members.
  benchmark->ArgName("omp")->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DecryptItemsFixed)->Apply(ThreadCounts);
BENCHMARK(BM_EncryptItemsFixed)->Apply(ThreadCounts);
BENCHMARK(BM_EvpPerMessageLimit)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Context has to be added before the run, since it is printed ahead of the results.
  zelvor_bench::AddEncryptedContext(
      "100,000 records of 540 bytes (512 plaintext bytes), uniform random bytes, mt19937_64 seed 42",
      "AES-256-GCM, 12-byte IV, 16-byte tag; omp:T = OpenMP team of T threads");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
