// The index front driven from C++: upsert, batch queries and single queries on an IVFFLAT
// index in process memory. bench/python/binding_overhead.py runs the same workload through
// the Python module on the same data and sets the two side by side.
//
//   bench_index_front [--data FILE] [--items N] [--queries Q] [--singles S] [--dim D]
//                     [--n-lists L] [--probes P] [--top-k K]
//
// FILE holds (N + Q) x D float32 values, row-major: the items, then the queries. Without it
// the program makes clustered data of its own (std::mt19937, seed 42). Prints one
// "name value" line per figure after the machine context.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/machine_context.h"
#include "index/client.h"

namespace {

using zelvor::bench::BestOf;

struct Workload {
  std::string data_file;
  size_t items = 100'000;
  size_t queries = 1'000;
  size_t singles = 200;
  size_t dim = 128;
  size_t n_lists = 256;
  size_t probes = 16;
  size_t top_k = 10;
};

constexpr size_t kBatch = 10'000;
constexpr int kRepeats = 3;

Workload ParseArguments(int argc, char** argv) {
  Workload w;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--data") w.data_file = value;
    else if (flag == "--items") w.items = std::stoul(value);
    else if (flag == "--queries") w.queries = std::stoul(value);
    else if (flag == "--singles") w.singles = std::stoul(value);
    else if (flag == "--dim") w.dim = std::stoul(value);
    else if (flag == "--n-lists") w.n_lists = std::stoul(value);
    else if (flag == "--probes") w.probes = std::stoul(value);
    else if (flag == "--top-k") w.top_k = std::stoul(value);
    else throw std::invalid_argument("unknown flag " + flag);
  }
  return w;
}

// Items then queries, (items + queries) x dim.
std::vector<float> LoadOrMakeData(const Workload& w) {
  std::vector<float> data((w.items + w.queries) * w.dim);
  if (!w.data_file.empty()) {
    std::ifstream file(w.data_file, std::ios::binary);
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
    if (!file) throw std::runtime_error("cannot read " + std::to_string(data.size()) + " floats from " + w.data_file);
    return data;
  }
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<float> centres(200 * w.dim);
  for (float& c : centres) c = normal(rng);
  std::uniform_int_distribution<size_t> pick(0, 199);
  for (size_t r = 0; r < w.items + w.queries; ++r) {
    const size_t c = pick(rng);
    for (size_t d = 0; d < w.dim; ++d) data[r * w.dim + d] = centres[c * w.dim + d] + 0.35f * normal(rng);
  }
  return data;
}

zelvor::Array2D<float> Rows(const std::vector<float>& data, size_t first, size_t count, size_t dim) {
  zelvor::Array2D<float> rows(count, dim);
  std::copy(data.begin() + first * dim, data.begin() + (first + count) * dim, rows.data);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const Workload w = ParseArguments(argc, argv);
  const std::vector<float> data = LoadOrMakeData(w);
  std::printf("cpu %s\nopenmp_threads %d\nblas %s (threads %d)\nbuild %s\nload_average %s\n",
              zelvor::bench::CpuModel().c_str(), zelvor::bench::OpenMPThreads(),
              zelvor::bench::BlasLibrary().c_str(), zelvor::bench::BlasThreads(),
              zelvor::bench::BuildDescription().c_str(), zelvor::bench::LoadAverage().c_str());
  std::printf("data %zu items, %zu queries, dimension %zu, %s\n", w.items, w.queries, w.dim,
              w.data_file.empty() ? "own clustered data (seed 42)" : w.data_file.c_str());

  const zelvor::DBConfig memory(zelvor::Location::Memory, std::nullopt, std::nullopt);
  zelvor::Client client("bench", memory, memory, memory, 0, zelvor::GPUConfig{});
  std::array<uint8_t, 32> key{};
  key.fill(7);
  std::vector<std::string> ids(w.items);
  for (size_t i = 0; i < w.items; ++i) ids[i] = std::to_string(i);

  std::unique_ptr<zelvor::EncryptedIndex> index;
  int round = 0;
  const double upsert = BestOf(kRepeats, [&] {
    zelvor::IndexIVFFlat config(w.dim);
    index.reset();
    index = client.CreateIndex("bench-" + std::to_string(round++), key, &config, std::nullopt, nullptr);
    for (size_t start = 0; start < w.items; start += kBatch) {
      const size_t count = std::min(kBatch, w.items - start);
      zelvor::Array2D<float> rows = Rows(data, start, count, w.dim);
      const std::vector<std::string> batch_ids(ids.begin() + start, ids.begin() + start + count);
      index->Upsert(batch_ids, rows, {}, {});
    }
  });
  std::printf("upsert_items_per_s %.0f\n", w.items / upsert);

  zelvor::TrainingConfig training;
  training.n_lists = w.n_lists;
  training.max_iters = 100;
  training.tolerance = 1e-6;
  std::printf("train_s %.3f\n", zelvor::bench::Seconds([&] { index->TrainIndex(training); }));

  zelvor::QueryParams params;
  params.top_k = w.top_k;
  params.n_probes = w.probes;
  const zelvor::Array2D<float> queries = Rows(data, w.items, w.queries, w.dim);
  const double batch = BestOf(kRepeats, [&] { (void)index->Query(queries, params); });
  std::printf("query_batch_per_s %.0f\n", w.queries / batch);

  std::vector<zelvor::Array2D<float>> singles;
  for (size_t q = 0; q < w.singles; ++q) singles.push_back(Rows(data, w.items + q % w.queries, 1, w.dim));
  const double single = BestOf(kRepeats, [&] {
    for (const auto& query : singles) (void)index->Query(query, params);
  });
  std::printf("query_single_per_s %.0f\n", w.singles / single);
  return 0;
}
