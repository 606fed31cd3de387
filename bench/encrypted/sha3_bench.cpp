// The own SHA3-256 sponge against OpenSSL's EVP digest on the 32-byte inputs of the token
// paths (path states, token keys and pads).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "bench_context.h"
#include "encrypted/sha3.h"

namespace {

using zelvor_encrypted_index::internal::cryptography::Bytes32;
namespace cpu = zelvor_encrypted_index::internal::cryptography::cpu;

constexpr uint64_t kSeed = 42;

Bytes32 RandomInput() {
  std::mt19937_64 random(kSeed);
  Bytes32 input;
  for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
  return input;
}

// Each hash feeds the next, as along a position path, so calls cannot overlap.
void BM_OwnSha3Direct256(benchmark::State& state) {
  Bytes32 value = RandomInput();
  for (auto _ : state) {
    value = cpu::SHA3Direct256(value);
    benchmark::DoNotOptimize(value);
  }
  state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwnSha3Direct256);

void BM_OwnSha3Direct64(benchmark::State& state) {
  Bytes32 value = RandomInput();
  for (auto _ : state) {
    const uint64_t hash = cpu::SHA3Direct64(value);
    value[0] ^= static_cast<uint8_t>(hash);
    benchmark::DoNotOptimize(value);
  }
  state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwnSha3Direct64);

// Store keys of 1,000 independent item hashes in one call, several per permutation pass.
void BM_OwnKeyedWords64(benchmark::State& state) {
  const Bytes32 key = RandomInput();
  std::vector<uint64_t> words(1000);
  std::mt19937_64 random(kSeed + 1);
  for (uint64_t& word : words) word = random();
  std::vector<uint64_t> hashes(words.size());
  for (auto _ : state) {
    cpu::KeyedSHA3_64OfWords(key, words, hashes);
    benchmark::DoNotOptimize(hashes.data());
  }
  state.counters["hashes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * words.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwnKeyedWords64);

// What a caller without the own sponge does per hash: a context per digest.
void BM_OpenSslEvpNewContext(benchmark::State& state) {
  Bytes32 value = RandomInput();
  for (auto _ : state) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha3_256(), nullptr);
    EVP_DigestUpdate(context, value.data(), value.size());
    EVP_DigestFinal_ex(context, value.data(), nullptr);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(value);
  }
  state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslEvpNewContext);

// OpenSSL's best case: one context reused and a pre-fetched digest.
void BM_OpenSslEvpReusedContext(benchmark::State& state) {
  Bytes32 value = RandomInput();
  EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, digest, nullptr);
    EVP_DigestUpdate(context, value.data(), value.size());
    EVP_DigestFinal_ex(context, value.data(), nullptr);
    benchmark::DoNotOptimize(value);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(digest);
  state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslEvpReusedContext);

}  // namespace

int main(int argc, char** argv) {
  zelvor_bench::AddEncryptedContext("32-byte inputs, random bytes from mt19937_64 seed 42, each hash chained into the next",
                                    "SHA3-256, one thread");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
