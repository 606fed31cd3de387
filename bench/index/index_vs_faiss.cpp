// Training and encrypted queries through the index front on RocksDB, with the data and
// results written as .npy files for index_vs_faiss.py, which runs FAISS on the same files and
// prints both sides in one table.
//
//   bench_index_vs_faiss --out DIR [--n N] [--queries Q] [--n-lists L] [--probes 8,16,32,64]
//                        [--pq-dim M] [--singles S] [--types ivfflat,ivfpq]
//                        [--base FILE.npy --query-file FILE.npy]
//
// Data: the Gaussian blobs of bench/search (bench_environment.h: N x 128, seed fixed), or
// the float32 arrays given (index_vs_faiss.py gives the real-text set when it exists); M = 0
// takes dimension / 8 sub-spaces, as bench/search does; identifiers "0".."N-1", no metadata or contents. Per index type:
// a fresh index in a fresh RocksDB directory, one Upsert of every item, TrainIndex with L
// lists (the Python binding's defaults otherwise: 100 iterations, tolerance 1e-6), the
// training split into phases by the lines it logs; then, on the trained object (its RAM
// caches loaded by training), one Query call with all Q queries per probe count (best of
// three) and S single queries, each split into phases the same way. DIR receives base.npy and
// queries.npy (when the blobs are made here), <type>_probe<P>_ids.npy (Q x 10 identifiers)
// and results.json. Without --out the program only says how to run the comparison.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_stopwatch.h"
#include "common/machine_context.h"
#include "common/npy.h"
#include "index/client.h"
#include "search/bench_environment.h"

namespace {

namespace bench = zelvor::bench;
using zelvor::Array2D;
using Clock = bench::LogStopwatch::Clock;

constexpr size_t kTopK = 10;
constexpr int kBatchRepeats = 3;
const char* const kQuietLevel = "critical";

struct Settings {
  std::string out;
  size_t n = 200'000;
  size_t queries = 1'000;
  size_t n_lists = 2'048;
  std::vector<size_t> probes{8, 16, 32, 64};
  size_t pq_dim = 0;  // 0: dimension / 8
  size_t singles = 200;
  std::vector<std::string> types{"ivfflat", "ivfpq"};
  std::string base_file;
  std::string query_file;
};

template <typename T>
std::vector<T> SplitList(const std::string& text, T (*parse)(const std::string&)) {
  std::vector<T> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) values.push_back(parse(item));
  return values;
}

Settings ParseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--out") s.out = value;
    else if (flag == "--n") s.n = std::stoul(value);
    else if (flag == "--queries") s.queries = std::stoul(value);
    else if (flag == "--n-lists") s.n_lists = std::stoul(value);
    else if (flag == "--probes") s.probes = SplitList<size_t>(value, [](const std::string& v) -> size_t { return std::stoul(v); });
    else if (flag == "--pq-dim") s.pq_dim = std::stoul(value);
    else if (flag == "--singles") s.singles = std::stoul(value);
    else if (flag == "--types") s.types = SplitList<std::string>(value, [](const std::string& v) { return v; });
    else if (flag == "--base") s.base_file = value;
    else if (flag == "--query-file") s.query_file = value;
    else throw std::invalid_argument("unknown flag " + flag);
  }
  return s;
}

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  return key;
}();

// A RocksDB directory for one index, removed afterwards.
class Directory {
 public:
  explicit Directory(const std::string& stem) {
    path_ = std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  zelvor::DBConfig Location() const { return {zelvor::Location::RocksDB, std::nullopt, path_.string()}; }

 private:
  std::filesystem::path path_;
};

double Between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Consecutive phases of one call: each ends at the first line (after the previous phase's)
// starting with its marker; the last ends when the call returns.
struct Phase {
  const char* name;
  const char* ends_at;  // marker of the line that closes the phase; null: the call's return
  bool whole = false;   // the marker is the whole line, not a prefix
};

const std::vector<Phase> kTrainingPhases = {
    {"state check", "Retrieving embeddings from the encrypted index for training"},
    {"reading", "Training quantizers..."},
    {"k-means", "Incremented quantizer version to"},
    {"store quantizers + re-ingest", "Eager loading data into RAM caches"},
    {"cache load", nullptr},
};

const std::vector<Phase> kQueryPhases = {
    {"state check + quantizer decryption", "Retrieve", true},
    {"coarse probe", "Generating query tokens for"},
    {"tokens", "Retrieving encrypted hash IDs"},
    {"retrieval + decryption", "Retrieved "},
    {"candidate filtering", "Ranking with index type"},
    {"ranking", "Retrieving item IDs for"},
    {"result identifiers", nullptr},
};

// Adds each phase's seconds of the call that ran from `start` to `end` into `sums`.
void AddPhases(const bench::LogStopwatch& stopwatch, const std::vector<Phase>& phases, Clock::time_point start,
               Clock::time_point end, std::map<std::string, double>& sums) {
  Clock::time_point from = start;
  size_t next = 0;
  for (const Phase& phase : phases) {
    Clock::time_point to = end;
    if (phase.ends_at != nullptr) {
      const auto [at, index] = stopwatch.Find(phase.ends_at, next, phase.whole);
      if (index == stopwatch.Marks().size()) {
        throw std::runtime_error(std::string("no log line \"") + phase.ends_at +
                                 "\": the call ended early (training needs 10,000 items or more)");
      }
      to = at;
      next = index + 1;
    }
    sums[phase.name] += Between(from, to);
    from = to;
  }
}

nlohmann::json PhasesJson(const std::vector<Phase>& phases, const std::map<std::string, double>& sums, double scale) {
  nlohmann::json list = nlohmann::json::array();
  for (const Phase& phase : phases) list.push_back({{"phase", phase.name}, {"seconds", sums.at(phase.name) * scale}});
  return list;
}

std::unique_ptr<zelvor::IndexConfig> MakeConfig(const std::string& type, size_t dim, size_t pq_dim) {
  if (type == "ivfflat") return std::make_unique<zelvor::IndexIVFFlat>(dim);
  if (type == "ivfpq") return std::make_unique<zelvor::IndexIVFPQ>(dim, pq_dim);
  throw std::invalid_argument("unknown index type " + type + " (ivfflat, ivfpq)");
}

// Identifiers "0".."N-1" back to numbers; -1 fills the slots of a short result list.
std::vector<int64_t> NumericIds(const zelvor::QueryResults& results) {
  std::vector<int64_t> ids(results.ids.size() * kTopK, -1);
  for (size_t q = 0; q < results.ids.size(); ++q) {
    for (size_t r = 0; r < std::min(kTopK, results.ids[q].size()); ++r) ids[q * kTopK + r] = std::stoll(results.ids[q][r]);
  }
  return ids;
}

Array2D<float> RowOf(const Array2D<float>& rows, size_t r) {
  Array2D<float> row(1, rows.cols);
  std::memcpy(row.data, rows.row(r), rows.cols * sizeof(float));
  return row;
}

nlohmann::json TimeTraining(zelvor::EncryptedIndex& index, zelvor::Logger& logger, size_t n_lists) {
  zelvor::TrainingConfig training;
  training.n_lists = n_lists;
  training.max_iters = 100;
  training.tolerance = 1e-6;
  bench::LogStopwatch stopwatch(logger, kQuietLevel);
  const Clock::time_point start = Clock::now();
  index.TrainIndex(training);
  const Clock::time_point end = Clock::now();
  std::map<std::string, double> sums;
  AddPhases(stopwatch, kTrainingPhases, start, end, sums);
  return {{"seconds", Between(start, end)}, {"phases", PhasesJson(kTrainingPhases, sums, 1.0)}};
}

// The phases of one more call of `params`, logged.
nlohmann::json LoggedPhases(zelvor::EncryptedIndex& index, zelvor::Logger& logger, const Array2D<float>& queries,
                            const zelvor::QueryParams& params) {
  bench::LogStopwatch stopwatch(logger, kQuietLevel);
  const Clock::time_point start = Clock::now();
  (void)index.Query(queries, params);
  const Clock::time_point end = Clock::now();
  std::map<std::string, double> sums;
  AddPhases(stopwatch, kQueryPhases, start, end, sums);
  return PhasesJson(kQueryPhases, sums, 1.0);
}

nlohmann::json TimeBatches(zelvor::EncryptedIndex& index, zelvor::Logger& logger, const Array2D<float>& queries,
                           const Settings& s, const std::string& type) {
  nlohmann::json batches = nlohmann::json::array();
  for (const size_t probes : s.probes) {
    zelvor::QueryParams params;
    params.top_k = kTopK;
    params.n_probes = probes;
    zelvor::QueryResults results = index.Query(queries, params);  // warms the token cache
    const double seconds = bench::BestOf(kBatchRepeats, [&] { results = index.Query(queries, params); });
    const std::string file = type + "_probe" + std::to_string(probes) + "_ids.npy";
    const std::vector<int64_t> ids = NumericIds(results);
    bench::WriteNpy(s.out + "/" + file, ids.data(), ids.size() / kTopK, kTopK);
    batches.push_back({{"n_probes", probes},
                       {"seconds", seconds},
                       {"ids", file},
                       {"phases", LoggedPhases(index, logger, queries, params)}});
    std::printf("  batch of %zu, n_probes %zu: %.3f s, %.0f queries/s\n", queries.rows, probes, seconds,
                static_cast<double>(queries.rows) / seconds);
  }
  return batches;
}

// S single queries at the largest probe count: quiet, then again with their phases logged.
nlohmann::json TimeSingles(zelvor::EncryptedIndex& index, zelvor::Logger& logger, const Array2D<float>& queries,
                           const Settings& s) {
  zelvor::QueryParams params;
  params.top_k = kTopK;
  params.n_probes = *std::max_element(s.probes.begin(), s.probes.end());
  const size_t count = std::min(s.singles, queries.rows);
  std::vector<Array2D<float>> rows;
  for (size_t q = 0; q < count; ++q) rows.push_back(RowOf(queries, q));
  const double quiet = bench::Seconds([&] {
    for (const Array2D<float>& row : rows) (void)index.Query(row, params);
  });
  std::map<std::string, double> sums;
  double logged = 0;
  bench::LogStopwatch stopwatch(logger, kQuietLevel);
  for (const Array2D<float>& row : rows) {
    stopwatch.Clear();
    const Clock::time_point start = Clock::now();
    (void)index.Query(row, params);
    const Clock::time_point end = Clock::now();
    logged += Between(start, end);
    AddPhases(stopwatch, kQueryPhases, start, end, sums);
  }
  const double per_query = 1.0 / static_cast<double>(count);
  return {{"n_probes", params.n_probes},
          {"queries", count},
          {"mean_seconds", quiet * per_query},
          {"mean_seconds_logged", logged * per_query},
          {"phases", PhasesJson(kQueryPhases, sums, per_query)}};
}

nlohmann::json RunType(const std::string& type, const Array2D<float>& base, const Array2D<float>& queries,
                       const Settings& s, zelvor::Logger& logger) {
  std::printf("%s:\n", type.c_str());
  std::fflush(stdout);
  Directory directory("zelvor_bench_index_vs_faiss_" + type);
  zelvor::Client client("", directory.Location(), directory.Location(), directory.Location(), 0, zelvor::GPUConfig{});
  std::unique_ptr<zelvor::IndexConfig> config = MakeConfig(type, base.cols, s.pq_dim);
  auto index = client.CreateIndex("bench_" + type, kKey, config.get(), std::nullopt, &logger);
  std::vector<std::string> ids(base.rows);
  for (size_t i = 0; i < base.rows; ++i) ids[i] = std::to_string(i);
  Array2D<float> vectors = base.Clone();
  const double upsert = bench::Seconds([&] { index->Upsert(ids, vectors, {}, {}); });
  std::printf("  upsert of %zu items: %.1f s\n", base.rows, upsert);
  std::fflush(stdout);
  nlohmann::json result = {{"type", type}, {"upsert_seconds", upsert}};
  result["training"] = TimeTraining(*index, logger, s.n_lists);
  std::printf("  training: %.1f s\n", result["training"]["seconds"].get<double>());
  std::fflush(stdout);
  result["batch"] = TimeBatches(*index, logger, queries, s, type);
  result["single"] = TimeSingles(*index, logger, queries, s);
  std::printf("  single queries at n_probes %zu: %.2f ms each\n", result["single"]["n_probes"].get<size_t>(),
              1e3 * result["single"]["mean_seconds"].get<double>());
  index->DeleteIndex();
  return result;
}

nlohmann::json MachineJson() {
  return {{"cpu", bench::CpuModel()},
          {"openmp_threads", bench::OpenMPThreads()},
          {"blas", bench::BlasLibrary()},
          {"blas_threads", bench::BlasThreads()},
          {"build", bench::BuildDescription()},
          {"omp_wait_policy", bench::WaitPolicy()},
          {"load_average_start", bench::LoadAverage()}};
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseSettings(argc, argv);
  if (s.out.empty()) {
    std::printf("bench_index_vs_faiss writes its figures for bench/index/index_vs_faiss.py, which also runs FAISS:\n"
                "  .venv/bin/python bench/index/index_vs_faiss.py --build-dir build-bench\n");
    return 0;
  }
  std::filesystem::create_directories(s.out);
  nlohmann::json report = {{"machine", MachineJson()}};
  Array2D<float> base, queries;
  if (s.base_file.empty()) {
    bench::Blobs blobs = bench::MakeBlobs(s.n, s.queries);
    base = std::move(blobs.points);
    queries = std::move(blobs.queries);
    bench::WriteNpy(s.out + "/base.npy", base);
    bench::WriteNpy(s.out + "/queries.npy", queries);
    report["data"] = "Gaussian blobs of bench/search (" + std::to_string(bench::kBlobCentres) + " centres, seed " +
                     std::to_string(bench::kBlobSeed) + ")";
  } else {
    base = bench::ReadNpy<float>(s.base_file);
    queries = bench::ReadNpy<float>(s.query_file);
    report["data"] = s.base_file;
  }
  if (s.pq_dim == 0) s.pq_dim = base.cols / 8;
  report["settings"] = {{"n", base.rows},         {"dim", base.cols},   {"queries", queries.rows},
                        {"n_lists", s.n_lists},   {"probes", s.probes}, {"pq_dim", s.pq_dim},
                        {"top_k", kTopK},         {"metric", "Euclidean"}};
  std::printf("%zu items and %zu queries of dimension %zu; %zu lists; %d OpenMP threads; load average %s\n", base.rows,
              queries.rows, base.cols, s.n_lists, bench::OpenMPThreads(), bench::LoadAverage().c_str());

  auto* logger = new zelvor::Logger();  // outlives every store, which may log during exit
  logger->Configure(kQuietLevel, false);
  report["types"] = nlohmann::json::array();
  for (const std::string& type : s.types) report["types"].push_back(RunType(type, base, queries, s, *logger));
  report["machine"]["load_average_end"] = bench::LoadAverage();
  std::ofstream(s.out + "/results.json") << report.dump(2) << "\n";
  return 0;
}
