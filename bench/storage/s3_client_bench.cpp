// Put and get of 1,000 objects of 64 KiB through the S3 client, against a throw-away local
// S3-compatible server (moto, a Python program) that the program starts with
// scripts/test-services (stopped at the end).
//
//   BM_Put/threads:T        T threads share one client and put the 1,000 objects between them
//   BM_Get/threads:T        the same with GetObject
//   BM_GetObjects           one GetObjects call for all 1,000 (concurrent transfers)
// objects_per_second and bytes_per_second count over wall-clock time. The server does the
// heavier part of the work, so these figures measure moto as much as the client.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_services.h"
#include "common/machine_context.h"
#include "remote_storage/s3_http_client.h"

namespace {

using zelvor_encrypted_index::internal::backing_store::S3Credentials;
using zelvor_encrypted_index::internal::backing_store::S3HttpClient;
using zelvor_encrypted_index::internal::backing_store::S3Reply;

constexpr size_t kObjects = 1000;
constexpr size_t kObjectBytes = 64 * 1024;

const std::string& Body() {
  static const std::string body = [] {
    std::mt19937_64 random(42);
    std::string bytes(kObjectBytes, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  }();
  return body;
}

std::string Key(size_t i) { return "bench/object-" + std::to_string(i); }

// Runs `request(i)` for every object on `threads` threads; the run fails with the first
// error a request returns (empty: success).
template <typename Request>
void OnThreads(benchmark::State& state, int threads, Request request) {
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < kObjects; i = next++) {
        std::string error = request(i);
        std::lock_guard lock(error_mutex);
        if (!error.empty() && first_error.empty()) first_error = Key(i) + ": " + error;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (!first_error.empty()) state.SkipWithError(first_error.c_str());
}

// A reply's error, or one of our own when the body is not the object's size.
std::string Checked(const S3Reply& reply, size_t expected_size) {
  if (!reply.ok()) return reply.error;
  return reply.body.size() == expected_size ? "" : "got " + std::to_string(reply.body.size()) + " bytes";
}

void SetRates(benchmark::State& state) {
  const double objects = static_cast<double>(kObjects * state.iterations());
  state.counters["objects_per_second"] = benchmark::Counter(objects, benchmark::Counter::kIsRate);
  state.counters["bytes_per_second"] = benchmark::Counter(objects * kObjectBytes, benchmark::Counter::kIsRate);
}

void Put(benchmark::State& state, S3HttpClient* client) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) OnThreads(state, threads, [&](size_t i) { return client->PutObject(Key(i), Body()).error; });
  SetRates(state);
}

void Get(benchmark::State& state, S3HttpClient* client) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    OnThreads(state, threads, [&](size_t i) { return Checked(client->GetObject(Key(i)), kObjectBytes); });
  }
  SetRates(state);
}

void GetObjects(benchmark::State& state, S3HttpClient* client) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < kObjects; ++i) keys.push_back(Key(i));
  for (auto _ : state) {
    const std::vector<S3Reply> replies = client->GetObjects(keys);
    for (size_t i = 0; i < replies.size(); ++i) {
      const std::string error = Checked(replies[i], kObjectBytes);
      if (!error.empty()) {
        state.SkipWithError((keys[i] + ": " + error).c_str());
        break;
      }
    }
  }
  SetRates(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpu_model", zelvor::bench::CpuModel());
  benchmark::AddCustomContext("build", zelvor::bench::BuildDescription());
  benchmark::AddCustomContext("data", "1,000 objects of 65,536 uniform random bytes (seed 42)");
  benchmark::AddCustomContext("server", "moto_server (Python) on loopback, checking signatures");
  zelvor_bench::BenchServices services("s3");
  const std::string* endpoint_found = services.Find("ZELVOR_TEST_S3");
  const std::string* keys_found = services.Find("ZELVOR_TEST_S3_KEYS");
  if (endpoint_found == nullptr || keys_found == nullptr || keys_found->find(':') == std::string::npos) {
    // A failure, so that make bench never ends in success having measured nothing.
    std::fprintf(stderr, "moto's server did not start (is it installed in .venv?); nothing to measure\n");
    return 1;
  }
  const std::string& endpoint = *endpoint_found;
  const std::string& keys = *keys_found;
  S3HttpClient client("zelvor-test", "us-east-1", endpoint,
                      S3Credentials{keys.substr(0, keys.find(':')), keys.substr(keys.find(':') + 1), ""});
  for (const int threads : {1, 32}) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(("BM_Put" + suffix).c_str(), Put, &client)
        ->Arg(threads)
        ->Iterations(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Get" + suffix).c_str(), Get, &client)
        ->Arg(threads)
        ->Iterations(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_GetObjects", GetObjects, &client)
      ->Iterations(2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
