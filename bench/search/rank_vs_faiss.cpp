// This system's coarse probing and ranking on one data set, written out for FAISS to run on
// the same files: rank_vs_faiss.py (beside this file) runs PyPI's faiss-cpu on them and prints
// both sides in one table.
//
//   bench_rank_vs_faiss [flat] [sq8] [pq] [--data real-text|blobs] [--n N] [--queries Q]
//                       [--lists L] [--probes 8,16,32,64] [--threads 1,8] [--out DIR] [--no-peer]
//
// Data: the real-text set of bench/data (made by bench/data/make-real-text) or Gaussian blobs
// of 128 dimensions (bench_environment.h). Set-up, not timed: the coarse centroids (this
// system's k-means, 10 iterations, draws fixed by the seed), every vector's list
// (AssignCodes), the scalar quantizer's range and the product-quantizer codebooks. Timed, best
// of three at each thread count: ProbeCentroids over all queries, and each ranker over the
// candidates of the probed lists (built before timing; in the product they come from the
// encrypted retrieval, which FAISS has no counterpart of). See bench/search/README.md.
#include <omp.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_environment.h"
#include "common/npy.h"
#include "core/array2d.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "search/assign_codes.h"
#include "search/coarse_probe.h"
#include "search/kmeans.h"
#include "search/random_draws.h"
#include "search/rankers.h"
#include "search/scalar_quantizer.h"

namespace {

using zelvor::Array2D;
using zelvor::DistanceMetric;
using zelvor_encrypted_index::RetrieveNeighborsResult;
namespace search = zelvor::search;
namespace bench = zelvor::bench;

// Number of results asked of each ranker. It is also the column count of the id files and is
// passed to ProbeCentroids, so these three stay in step through this one constant.
constexpr unsigned kTopK = 10;
constexpr int kRepeats = 3;
constexpr size_t kPqSubDim = 8;             // M = dim / 8 sub-spaces of 256 codewords
// Upper bound on the sample MakePQ trains on: FirstRows takes the whole set when it has fewer
// rows.
constexpr size_t kPqTrainingVectors = 65536;
constexpr DistanceMetric kMetric = DistanceMetric::SquaredEuclidean;

// Command-line settings. An empty index set, data name or thread list means "not given", and main
// fills in the default after parsing; the other fields carry their defaults here.
struct Options {
  std::set<std::string> indexes;
  std::string data;
  size_t n = 0;  // 0: the whole set (real text) or 1,000,000 blobs
  size_t n_queries = 1000;
  size_t lists = 2048;
  std::vector<size_t> probes = {8, 16, 32, 64};
  std::vector<int> threads;
  std::string out = "/tmp/zelvor-rank-vs-faiss";
  bool run_peer = true;
};

// Splits at commas, so "8,16,32" gives {8, 16, 32} and empty text gives an empty list. An item
// that is empty or does not start with a number makes std::stoul throw, and main does not catch
// it.
std::vector<size_t> ParseList(const std::string& text) {
  std::vector<size_t> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) values.push_back(std::stoul(item));
  return values;
}

std::string RealTextDir() { return std::string(ZELVOR_SOURCE_DIR) + "/bench/data/real-text"; }

// True for a directory as well as a file. Any failure of stat, including a missing permission on
// the path, counts as absent.
bool Exists(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

// Copies the leading rows into an array of its own, so the source may be a temporary. Zero, or
// more rows than there are, means the whole set: with 500 rows, n = 0 and n = 900 both give 500.
Array2D<float> FirstRows(const Array2D<float>& all, size_t n) {
  if (n == 0 || n >= all.rows) n = all.rows;
  return Array2D<float>(std::vector<float>(all.data, all.data + n * all.cols), all.cols);
}

struct DataSet {
  std::string description;
  Array2D<float> points;
  Array2D<float> queries;
};

// Any name but "real-text" leads to blobs, so main must reject unknown names before the call. The
// real-text branch cuts both files with FirstRows, where a count of 0 keeps the whole file.
DataSet LoadData(const Options& options) {
  if (options.data == "real-text") {
    const std::string dir = RealTextDir();
    DataSet data{"", FirstRows(bench::ReadNpy<float>(dir + "/base.npy"), options.n),
                 FirstRows(bench::ReadNpy<float>(dir + "/queries.npy"), options.n_queries)};
    data.description = "real text: sentences from /usr/share/doc and man pages, all-MiniLM-L6-v2 embeddings "
                       "(normalised), held-out queries (" + dir + ")";
    return data;
  }
  // The blob generator has no "whole set", so a count of 0 is turned into one million here.
  const bench::Blobs blobs = bench::MakeBlobs(options.n == 0 ? 1000000 : options.n, options.n_queries);
  return DataSet{"Gaussian blobs (1,000 centres, spread 4, unit noise, seed " + std::to_string(bench::kBlobSeed) + ")",
                 blobs.points, blobs.queries};
}

// The candidates of the probed lists, in probe order, as retrieval hands them over.
RetrieveNeighborsResult CandidatesOf(const std::vector<uint32_t>& probed_lists,
                                     const std::vector<std::vector<uint32_t>>& members, const Array2D<uint8_t>& payload) {
  RetrieveNeighborsResult batch;
  // Running offsets with a leading 0, one entry more than there are lists. Lists of 3, 0 and 2
  // members give 0, 3, 3, 5: the candidates of the list at position p are rows offsets[p] up to
  // but not including offsets[p + 1], and an empty list gives an empty range.
  batch.centroid_to_matching_indices.push_back(0);
  for (uint32_t list : probed_lists) {
    batch.centroid_to_matching_indices.push_back(batch.centroid_to_matching_indices.back() + members[list].size());
  }
  // The last offset is the total number of candidates, so the array gets its full size once,
  // before the copying.
  batch.embeddings = Array2D<uint8_t>(batch.centroid_to_matching_indices.back(), payload.cols);
  size_t row = 0;
  // This must walk the lists in the same order as the offset loop above. The probe result names
  // lists by their position in probed_lists, so another order would pair queries with the wrong
  // rows.
  for (uint32_t list : probed_lists) {
    for (uint32_t member : members[list]) {
      // A member number serves both as the row in payload and as the id reported, so payload needs
      // one row per data vector in the original order.
      std::memcpy(batch.embeddings.row(row++), payload.row(member), payload.cols);
      batch.matching_ids.push_back(member);
    }
  }
  // Each candidate row is marked present, since the rows were copied from payload just above and
  // none can be absent.
  batch.present.assign(batch.matching_ids.size(), 1);
  return batch;
}

// Copies typed rows as raw bytes. The source must be contiguous and hold rows * row_bytes bytes.
Array2D<uint8_t> BytesOf(const void* data, size_t rows, size_t row_bytes) {
  Array2D<uint8_t> bytes(rows, row_bytes);
  std::memcpy(bytes.data, data, rows * row_bytes);
  return bytes;
}

// One ranker with its payload rows (one per vector, as the encrypted store returns them).
struct Ranker {
  // Shown in the table. The part before the first space also goes into the id file names, so it
  // must differ between rankers.
  std::string name;
  Array2D<uint8_t> payload;
  // Scores one batch from CandidatesOf against the queries. The probe result passed in must be the
  // one whose probed_lists built that batch.
  std::function<search::RankResults(const RetrieveNeighborsResult&, const search::CoarseProbeResult&,
                                    const Array2D<float>&)>
      rank;
};

// The payload is the vectors themselves as bytes: 128 dimensions take 512 bytes a row. Nothing is
// trained, so the closure captures nothing.
Ranker MakeFlat(const Array2D<float>& points) {
  return Ranker{"IVFFLAT", BytesOf(points.data, points.rows, points.cols * sizeof(float)),
                [](const RetrieveNeighborsResult& batch, const search::CoarseProbeResult& probe,
                   const Array2D<float>& queries) {
                  return search::RankIVFFlat(batch, {}, probe, queries.view(), kTopK, kMetric, {});
                }};
}

// 8-bit codes on each dimension's own range (minimum and range / 255, as the index front
// trains it); FAISS trains its own range on the same vectors.
Ranker MakeSQ8(const Array2D<float>& points, search::ScalarQuantizer& sq) {
  const size_t dim = points.cols;
  sq.bits = 8;
  // Start values beyond the expected data, so the first vector replaces both the minimum and the
  // maximum.
  sq.minimum.assign(dim, 1e30f);
  std::vector<float> maximum(dim, -1e30f);
  for (size_t i = 0; i < points.rows; ++i) {
    for (size_t d = 0; d < dim; ++d) {
      sq.minimum[d] = std::min(sq.minimum[d], points.row(i)[d]);
      maximum[d] = std::max(maximum[d], points.row(i)[d]);
    }
  }
  for (size_t d = 0; d < dim; ++d) {
    // A dimension with one constant value would get a step of 0, so it gets 1 instead. Otherwise
    // the range is cut into 255 steps: from -0.5 to 0.5 the step is 1/255, about 0.0039. The
    // values are appended, so sq must arrive with an empty scale.
    sq.scale.push_back(maximum[d] > sq.minimum[d] ? (maximum[d] - sq.minimum[d]) / 255.0f : 1.0f);
  }
  Array2D<uint8_t> codes(points.rows, dim);
  // Encoding needs the finished minimum and scale of each dimension, hence a second pass over the
  // points after the range scan.
  search::EncodeSQ<uint8_t>(points, sq, codes.view());
  // The closure holds a reference to the caller's quantizer, which therefore has to outlive the
  // ranker and stay unchanged after the codes are made.
  return Ranker{"IVFSQ8", std::move(codes),
                [&sq](const RetrieveNeighborsResult& batch, const search::CoarseProbeResult& probe,
                      const Array2D<float>& queries) {
                  return search::RankIVFSQ<uint8_t>(batch, {}, probe, queries.view(), sq, kTopK, kMetric, {});
                }};
}

// dim / 8 sub-spaces of 256 codewords, trained by this system (10 iterations on a sample),
// written out so FAISS ranks with the same codebooks and the same codes.
Ranker MakePQ(const Array2D<float>& points, std::vector<search::Codebook>& pq, const std::string& out) {
  const size_t dim = points.cols;
  search::KMeansParams params;
  // Integer division, so dim should be a multiple of 8: 384 dimensions give 48 sub-spaces, 128
  // give 16.
  params.n_subvectors = dim / kPqSubDim;
  params.k = 256;
  params.iterations = 10;
  params.batch_size = 16384;
  {
    // The block limits the fixed draws to this training call; they end when the object goes out of
    // scope.
    const search::ScopedFixedDraws repeatable(bench::kBlobSeed);
    pq = search::TrainKMeans(FirstRows(points, kPqTrainingVectors), params, kMetric);
  }
  Array2D<float> codebooks(params.n_subvectors * 256, kPqSubDim);
  for (size_t s = 0; s < pq.size(); ++s) {
    // Codebooks are stacked one below the other: codeword c of sub-space s is row s * 256 + c, so
    // codeword 5 of sub-space 2 is row 517. The copy expects exactly 256 centroids of 8 floats in
    // each codebook.
    std::memcpy(codebooks.row(s * 256), pq[s].centroids.data, 256 * kPqSubDim * sizeof(float));
  }
  bench::WriteNpy(out + "/pq_codebooks.npy", codebooks);
  Array2D<unsigned int> codes(points.rows, pq.size());
  search::EncodePQ(points, pq, codes.view());
  // Codes travel as 4-byte unsigned integers, one per sub-space, although each value fits in a
  // byte: 48 sub-spaces make a 192-byte payload row. The closure refers to the caller's pq, which
  // must outlive the ranker.
  return Ranker{"IVFPQ M" + std::to_string(pq.size()) + "x8", BytesOf(codes.data, points.rows, pq.size() * 4),
                [&pq](const RetrieveNeighborsResult& batch, const search::CoarseProbeResult& probe,
                      const Array2D<float>& queries) {
                  return search::RankIVFPQ(batch, {}, probe, queries.view(), pq, kTopK, kMetric, {});
                }};
}

// CPU time of the whole process, summed over its threads: eight threads busy for one second add
// about eight seconds.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Wall and CPU seconds of the fastest of kRepeats runs. On a machine that other programs keep
// busy, CPU time shows what a run cost where wall time also shows how long it waited.
struct Timing {
  // Larger than any real run, so the first run replaces both values.
  double wall = 1e300;
  double cpu = 1e300;
};

// The fastest run is chosen by wall time alone, and the CPU figure belongs to that same run; it
// need not be the smallest CPU time of the three.
Timing BestOf(const std::function<void()>& work) {
  Timing best;
  for (int r = 0; r < kRepeats; ++r) {
    const double cpu_start = ProcessCpuSeconds();
    const double wall = bench::Seconds(work);
    if (wall < best.wall) best = Timing{wall, ProcessCpuSeconds() - cpu_start};
  }
  return best;
}

// Writes a fixed kTopK columns per query. A query with fewer results is filled up with -1, the
// value FAISS also uses for a missing neighbour, which is why the ids are stored as signed 64-bit
// integers.
void WriteIds(const std::string& path, const search::RankResults& results) {
  Array2D<int64_t> ids(results.ids.size(), kTopK);
  for (size_t q = 0; q < results.ids.size(); ++q) {
    for (size_t i = 0; i < kTopK; ++i) {
      ids.row(q)[i] = i < results.ids[q].size() ? static_cast<int64_t>(results.ids[q][i]) : -1;
    }
  }
  bench::WriteNpy(path, ids);
}

// Returns the exit status for a bad command line, so main can return the call directly.
int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [flat] [sq8] [pq] [--data real-text|blobs] [--n N] [--queries Q] [--lists L] "
               "[--probes 8,16,32,64] [--threads 1,8] [--out DIR] [--no-peer]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Index names and --no-peer are tested first because they take no value. Any other argument in
    // last position ends in the usage text, whether or not the option is known.
    const bool has_value = i + 1 < argc;
    if (arg == "flat" || arg == "sq8" || arg == "pq") {
      options.indexes.insert(arg);
    } else if (arg == "--no-peer") {
      options.run_peer = false;
    } else if (!has_value) {
      return Usage(argv[0]);
    } else if (arg == "--data") {
      options.data = argv[++i];
    } else if (arg == "--n") {
      options.n = std::stoul(argv[++i]);
    } else if (arg == "--queries") {
      options.n_queries = std::stoul(argv[++i]);
    } else if (arg == "--lists") {
      options.lists = std::stoul(argv[++i]);
    } else if (arg == "--probes") {
      options.probes = ParseList(argv[++i]);
    } else if (arg == "--threads") {
      // Repeated --threads options add to the list, whereas a repeated --probes replaces the
      // earlier one.
      for (size_t t : ParseList(argv[++i])) options.threads.push_back(static_cast<int>(t));
    } else if (arg == "--out") {
      options.out = argv[++i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (options.indexes.empty()) options.indexes = {"flat", "sq8", "pq"};
  // The team maximum has to be read here, before the timing loops change it with
  // omp_set_num_threads.
  if (options.threads.empty()) options.threads = {1, omp_get_max_threads()};
  if (options.data.empty()) options.data = Exists(RealTextDir() + "/base.npy") ? "real-text" : "blobs";
  // Checked before the output directory is made or a file written.
  if (options.data != "real-text" && options.data != "blobs") return Usage(argv[0]);
  // Line buffering makes progress visible when the output goes to a pipe or file. It also gets
  // finished lines out before the peer process writes to the same stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::system(("mkdir -p '" + options.out + "'").c_str()) != 0) return 1;

  std::ofstream context(options.out + "/context.txt");
  // Sends one line to both the terminal and context.txt, so the conditions of a run are kept
  // beside its results.
  const auto say = [&](const std::string& line) {
    std::printf("%s\n", line.c_str());
    context << line << "\n";
  };
#ifndef NDEBUG
  say("WARNING: assertions are on; timings are not representative");
#endif
  say("CPU: " + bench::CpuModel() + " (" + std::to_string(omp_get_num_procs()) + " logical cores)");
  say("Load average at start: " + bench::LoadAverage());
  say("zelvor: build " + std::string(ZELVOR_BUILD_TYPE) + ", OMP_WAIT_POLICY " + bench::WaitPolicy() +
      ", BLAS loaded: " + bench::BlasLibrary() + " (pinned to 1 thread; ranking does not call it)");

  const DataSet data = LoadData(options);
  const Array2D<float>& points = data.points;
  const size_t dim = points.cols;
  say("Data: " + std::to_string(points.rows) + " x " + std::to_string(dim) + " float32, " +
      std::to_string(data.queries.rows) + " queries; " + data.description);
  bench::WriteNpy(options.out + "/base.npy", points);
  bench::WriteNpy(options.out + "/queries.npy", data.queries);

  search::KMeansParams params;
  params.k = options.lists;
  params.iterations = 10;
  params.batch_size = 16384;
  std::vector<search::Codebook> coarse;
  {
    const search::ScopedFixedDraws repeatable(bench::kBlobSeed);  // the same lists on every run
    coarse = search::TrainKMeans(points, params, kMetric);
  }
  // One codebook means one code per vector, so the code at index i is directly the list of vector
  // i.
  const Array2D<unsigned int> assignment = search::AssignCodes(points, coarse, kMetric);
  std::vector<std::vector<uint32_t>> members(options.lists);
  std::vector<uint32_t> list_sizes(options.lists, 0);
  Array2D<int64_t> list_of(points.rows, 1);
  for (size_t i = 0; i < points.rows; ++i) {
    // Turns the assignment round into one id list per centroid, ids ascending. The assignment {2,
    // 0, 2} gives members[0] = {1}, members[1] empty and members[2] = {0, 2}, with sizes 1, 0, 2.
    members[assignment.data[i]].push_back(static_cast<uint32_t>(i));
    ++list_sizes[assignment.data[i]];
    list_of.data[i] = assignment.data[i];
  }
  bench::WriteNpy(options.out + "/centroids.npy", coarse[0].centroids);
  bench::WriteNpy(options.out + "/assignment.npy", list_of);
  say("Index: " + std::to_string(options.lists) + " lists (this system's k-means, 10 iterations; AssignCodes), k = " +
      std::to_string(kTopK) + ", squared Euclidean, no residuals; each timing the best of " +
      std::to_string(kRepeats));

  // The SQ8 and PQ closures refer to these two objects, so they are declared before the rankers
  // and live until main ends.
  search::ScalarQuantizer sq;
  std::vector<search::Codebook> pq;
  std::vector<Ranker> rankers;
  if (options.indexes.count("flat") != 0) rankers.push_back(MakeFlat(points));
  if (options.indexes.count("sq8") != 0) rankers.push_back(MakeSQ8(points, sq));
  if (options.indexes.count("pq") != 0) rankers.push_back(MakePQ(points, pq, options.out));

  // kind, nprobe, threads, wall seconds for all queries, candidates per query, CPU seconds
  std::ofstream timings(options.out + "/zelvor_timings.tsv");
  std::printf("\n| %-12s | %6s | %7s | %10s | %11s |\n", "zelvor", "nprobe", "threads", "cand/query", "q/s");
  const double n_queries = static_cast<double>(data.queries.rows);
  for (size_t n_probes : options.probes) {
    const auto probe_once = [&] {
      return search::ProbeCentroids(data.queries, coarse, n_probes, kMetric, kTopK, list_sizes, points.rows, 0.0f,
                                    0.95);
    };
    // An untimed run whose result feeds the probe file, the candidate count and the rankers. The
    // timed runs below repeat the same call and discard what it returns.
    const search::CoarseProbeResult probe = probe_once();
    Array2D<int64_t> probed(data.queries.rows, probe.width());
    double candidates = 0;
    for (uint64_t q = 0; q < probe.n_queries; ++q) {
      for (uint64_t t = 0; t < probe.width(); ++t) {
        // Two steps are needed: list_positions holds a position in probed_lists, and probed_lists
        // holds the list number. The file gets the list number, which matches the rows of
        // centroids.npy.
        probed.row(q)[t] = probe.probed_lists[probe.list_positions.row(q)[t]];
        // Adds up the work per query, so a list probed by two queries counts twice. Two queries
        // with 100 and 300 candidates average 200 after the division below.
        candidates += list_sizes[probed.row(q)[t]];
      }
    }
    candidates /= n_queries;
    bench::WriteNpy(options.out + "/probe_" + std::to_string(n_probes) + ".npy", probed);
    // Writes one measurement to the file and the table. The file keeps raw seconds, the table
    // shows a rate: 1,000 queries in 0.05 s print as 20000 q/s.
    const auto report = [&](const std::string& kind, int threads, Timing timing, double per_query) {
      const double seconds = timing.wall;
      timings << kind << "\t" << n_probes << "\t" << threads << "\t" << seconds << "\t" << per_query << "\t"
              << timing.cpu << "\n";
      std::printf("| %-12s | %6zu | %7d | %10.0f | %11.0f |\n", kind.c_str(), n_probes, threads, per_query,
                  n_queries / seconds);
    };
    for (int threads : options.threads) {
      omp_set_num_threads(threads);
      // Probing ranks no candidates, so its candidate column is 0.
      report("coarse probe", threads, BestOf([&] { (void)probe_once(); }), 0);
    }
    for (const Ranker& ranker : rankers) {
      // Built once per ranker and probe count and shared by the thread counts, so copying the
      // candidates stays out of the timings.
      const RetrieveNeighborsResult batch = CandidatesOf(probe.probed_lists, members, ranker.payload);
      for (int threads : options.threads) {
        omp_set_num_threads(threads);
        search::RankResults results;
        // Each repeat overwrites the results, so the ids written below come from the last run,
        // which need not be the fastest.
        const Timing timing = BestOf([&] { results = ranker.rank(batch, probe, data.queries); });
        report(ranker.name, threads, timing, candidates);
        // The name is cut at its first space: "IVFPQ M16x8" with 8 probes on 1 thread gives
        // ids_IVFPQ_8_1.npy.
        WriteIds(options.out + "/ids_" + ranker.name.substr(0, ranker.name.find(' ')) + "_" +
                     std::to_string(n_probes) + "_" + std::to_string(threads) + ".npy",
                 results);
      }
    }
  }
  say("Load average at end of this system's runs: " + bench::LoadAverage());
  // Closing flushes both files, so the peer script finds them complete on disk.
  timings.close();
  context.close();
  if (!options.run_peer) return 0;
  const std::string peer = std::string(ZELVOR_SOURCE_DIR) + "/.venv/bin/python " + ZELVOR_SOURCE_DIR +
                           "/bench/search/rank_vs_faiss.py '" + options.out + "'";
  std::printf("\n");
  // A peer that fails to start or exits with an error makes this program return 1; this system's
  // own files are already written by then.
  return std::system(peer.c_str()) == 0 ? 0 : 1;
}
