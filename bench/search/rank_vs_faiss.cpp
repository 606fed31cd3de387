// Ranking of probed candidates beside FAISS's search_preassigned, on one data set.
//
//   bench_rank_vs_faiss [flat] [sq8] [pq] [--n N] [--queries Q] [--single S]
//
// Without index names it runs all three. Data: N x 128 Gaussian blobs and Q queries from the
// same blobs (bench_environment.h). Both sides get the same coarse centroids (this system's
// k-means, 10 iterations), the same list of every vector (AssignCodes) and, per query, the
// same probed lists (ProbeCentroids); FAISS ranks them with search_preassigned, this system
// with RankIVFFlat / RankIVFSQ<uint8_t> / RankIVFPQ over the candidates of those lists. Only
// the ranking call is timed: building the candidate batch stands for the encrypted retrieval,
// which FAISS has no counterpart of. See bench/search/README.md for the columns.
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/utils/utils.h>

#include "bench_environment.h"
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
using bench::BestOf;
using idx_t = bench::FaissIndex;

constexpr size_t kDim = bench::kBlobDim;
constexpr size_t kLists = 1024;
constexpr unsigned kTopK = 10;
constexpr size_t kPqSubspaces = 16;
constexpr size_t kProbeCounts[] = {1, 8, 32};
constexpr int kRepeats = 5;        // batch mode: best of five
constexpr int kSingleRepeats = 3;  // single mode: each query's best of three
constexpr DistanceMetric kMetric = DistanceMetric::SquaredEuclidean;

// FAISS's flat search gets its threads from BLAS, which this process pins to one thread
// at load; for as long as this object lives BLAS gets as many threads as OpenMP.
class BlasThreadsLikeOpenMP {
 public:
  BlasThreadsLikeOpenMP() { Set(omp_get_max_threads()); }
  ~BlasThreadsLikeOpenMP() { Set(1); }

 private:
  static void Set(int threads) {
    if (void* set = dlsym(RTLD_DEFAULT, "openblas_set_num_threads")) {
      void (*set_num_threads)(int) = nullptr;
      std::memcpy(&set_num_threads, &set, sizeof(set));
      set_num_threads(threads);
    }
  }
};

// The index both sides search: coarse centroids, every vector's list, the exact neighbours.
struct Setup {
  bench::Blobs blobs;
  std::vector<search::Codebook> coarse;
  std::vector<idx_t> list_of;                 // per vector
  std::vector<std::vector<uint32_t>> members;  // per list, ascending vector ids
  std::vector<uint32_t> list_sizes;
  std::vector<idx_t> truth;  // queries x kTopK exact neighbours
};

Setup MakeSetup(size_t n, size_t n_queries) {
  Setup setup;
  setup.blobs = bench::MakeBlobs(n, n_queries);
  const Array2D<float>& points = setup.blobs.points;
  search::KMeansParams params;
  params.k = kLists;
  params.iterations = 10;
  params.batch_size = 16384;
  {
    const search::ScopedFixedDraws repeatable(bench::kBlobSeed);  // the same lists on every run
    setup.coarse = search::TrainKMeans(points, params, kMetric);
  }
  const Array2D<unsigned int> lists = search::AssignCodes(points, setup.coarse, kMetric);
  setup.members.resize(kLists);
  for (size_t i = 0; i < n; ++i) {
    setup.list_of.push_back(lists.data[i]);
    setup.members[lists.data[i]].push_back(static_cast<uint32_t>(i));
  }
  for (const auto& members : setup.members) setup.list_sizes.push_back(static_cast<uint32_t>(members.size()));

  const BlasThreadsLikeOpenMP blas_threads;  // the exact search is set-up, not timed
  faiss::IndexFlatL2 exact(kDim);
  exact.add(static_cast<idx_t>(n), points.data);
  std::vector<float> distances(n_queries * kTopK);
  setup.truth.resize(n_queries * kTopK);
  exact.search(static_cast<idx_t>(n_queries), setup.blobs.queries.data, kTopK, distances.data(), setup.truth.data());
  return setup;
}

// One index type on both sides: FAISS's index and this system's payload rows.
struct IndexPair {
  std::string name;
  std::unique_ptr<faiss::IndexIVF> faiss_index;
  Array2D<uint8_t> payload;  // one row per vector, as the encrypted store would return it
  search::ScalarQuantizer sq;
  std::vector<search::Codebook> pq;
  // Ranks with this pair's quantizers (passed in, so the pair may be moved).
  std::function<search::RankResults(const IndexPair&, const RetrieveNeighborsResult&,
                                    const search::CoarseProbeResult&, zelvor::Array2DView<const float>)>
      rank;
};

void AddToFaiss(faiss::IndexIVF& index, const Setup& setup) {
  const Array2D<float>& points = setup.blobs.points;
  index.train(static_cast<idx_t>(points.rows), points.data);  // the quantizer is already trained
  index.add_core(static_cast<idx_t>(points.rows), points.data, nullptr, setup.list_of.data());
}

Array2D<uint8_t> BytesOf(const void* data, size_t rows, size_t row_bytes) {
  Array2D<uint8_t> bytes(rows, row_bytes);
  std::memcpy(bytes.data, data, rows * row_bytes);
  return bytes;
}

IndexPair MakeFlat(const Setup& setup, faiss::IndexFlatL2& quantizer) {
  IndexPair pair;
  pair.name = "IVFFLAT";
  pair.faiss_index = std::make_unique<faiss::IndexIVFFlat>(&quantizer, kDim, kLists);
  AddToFaiss(*pair.faiss_index, setup);
  const Array2D<float>& points = setup.blobs.points;
  pair.payload = BytesOf(points.data, points.rows, kDim * sizeof(float));
  pair.rank = [](const IndexPair&, const RetrieveNeighborsResult& batch, const search::CoarseProbeResult& probe,
                 zelvor::Array2DView<const float> queries) {
    return search::RankIVFFlat(batch, {}, probe, queries, kTopK, kMetric, {});
  };
  return pair;
}

// 8-bit codes on each dimension's own range on both sides, no residual. FAISS trains its
// own range (min / max, decoding to the middle of a step); this system's is trained here as
// the index front does (minimum and range / 255).
IndexPair MakeSQ8(const Setup& setup, faiss::IndexFlatL2& quantizer) {
  IndexPair pair;
  pair.name = "IVFSQ 8-bit";
  pair.faiss_index = std::make_unique<faiss::IndexIVFScalarQuantizer>(
      &quantizer, kDim, kLists, faiss::ScalarQuantizer::QT_8bit, faiss::METRIC_L2, /*encode_residual=*/false);
  AddToFaiss(*pair.faiss_index, setup);

  const Array2D<float>& points = setup.blobs.points;
  pair.sq.bits = 8;
  pair.sq.minimum.assign(kDim, 1e30f);
  std::vector<float> maximum(kDim, -1e30f);
  for (size_t i = 0; i < points.rows; ++i) {
    for (size_t d = 0; d < kDim; ++d) {
      pair.sq.minimum[d] = std::min(pair.sq.minimum[d], points.row(i)[d]);
      maximum[d] = std::max(maximum[d], points.row(i)[d]);
    }
  }
  for (size_t d = 0; d < kDim; ++d) {
    pair.sq.scale.push_back(maximum[d] > pair.sq.minimum[d] ? (maximum[d] - pair.sq.minimum[d]) / 255.0f : 1.0f);
  }
  pair.payload = Array2D<uint8_t>(points.rows, kDim);
  search::EncodeSQ<uint8_t>(points, pair.sq, pair.payload.view());
  pair.rank = [](const IndexPair& self, const RetrieveNeighborsResult& batch, const search::CoarseProbeResult& probe,
                 zelvor::Array2DView<const float> queries) {
    return search::RankIVFSQ<uint8_t>(batch, {}, probe, queries, self.sq, kTopK, kMetric, {});
  };
  return pair;
}

// M 16, 256 codewords, no residual: FAISS trains the codebooks, this system encodes with the
// same codebooks into its 32-bit codes.
IndexPair MakePQ(const Setup& setup, faiss::IndexFlatL2& quantizer) {
  IndexPair pair;
  pair.name = "IVFPQ M16x8";
  auto index = std::make_unique<faiss::IndexIVFPQ>(&quantizer, kDim, kLists, kPqSubspaces, 8);
  index->by_residual = false;
  AddToFaiss(*index, setup);
  const size_t sub_dim = kDim / kPqSubspaces;
  for (size_t s = 0; s < kPqSubspaces; ++s) {
    const float* codewords = index->pq.get_centroids(s, 0);
    pair.pq.push_back(search::Codebook{
        256, Array2D<float>(std::vector<float>(codewords, codewords + 256 * sub_dim), sub_dim)});
  }
  pair.faiss_index = std::move(index);
  const Array2D<float>& points = setup.blobs.points;
  Array2D<unsigned int> codes(points.rows, kPqSubspaces);
  search::EncodePQ(points, pair.pq, codes.view());
  pair.payload = BytesOf(codes.data, points.rows, kPqSubspaces * sizeof(unsigned int));
  pair.rank = [](const IndexPair& self, const RetrieveNeighborsResult& batch, const search::CoarseProbeResult& probe,
                 zelvor::Array2DView<const float> queries) {
    return search::RankIVFPQ(batch, {}, probe, queries, self.pq, kTopK, kMetric, {});
  };
  return pair;
}

// The candidates of the probed lists, in probe order, as retrieval hands them over.
RetrieveNeighborsResult CandidatesOf(const std::vector<uint32_t>& probed_lists, const Setup& setup,
                                     const Array2D<uint8_t>& payload) {
  RetrieveNeighborsResult batch;
  batch.centroid_to_matching_indices.push_back(0);
  for (uint32_t list : probed_lists) {
    batch.centroid_to_matching_indices.push_back(batch.centroid_to_matching_indices.back() +
                                                 setup.members[list].size());
  }
  batch.embeddings = Array2D<uint8_t>(batch.centroid_to_matching_indices.back(), payload.cols);
  size_t row = 0;
  for (uint32_t list : probed_lists) {
    for (uint32_t member : setup.members[list]) {
      std::memcpy(batch.embeddings.row(row++), payload.row(member), payload.cols);
      batch.matching_ids.push_back(member);
    }
  }
  batch.present.assign(batch.matching_ids.size(), 1);
  return batch;
}

// FAISS's inputs for the same probe: list ids and centroid distances, nprobe per query.
struct FaissAssignment {
  std::vector<idx_t> lists;
  std::vector<float> distances;
};

FaissAssignment AssignmentOf(const search::CoarseProbeResult& probe, const Array2D<float>& queries,
                             const Setup& setup) {
  FaissAssignment assignment;
  const Array2D<float>& centroids = setup.coarse[0].centroids;
  for (uint64_t q = 0; q < probe.n_queries; ++q) {
    for (uint64_t t = 0; t < probe.width(); ++t) {
      const uint32_t list = probe.probed_lists[probe.list_positions.row(q)[t]];
      assignment.lists.push_back(list);
      float squared = 0.0f;
      for (size_t d = 0; d < kDim; ++d) {
        const float diff = queries.row(q)[d] - centroids.row(list)[d];
        squared += diff * diff;
      }
      assignment.distances.push_back(squared);
    }
  }
  return assignment;
}

// FAISS's own IndexIVF::search splits a batch into one slice of queries per thread and runs
// search_preassigned on each (parallel mode 0); the benchmark does the same.
void FaissSearch(const faiss::IndexIVF& index, const Array2D<float>& queries, const FaissAssignment& assignment,
                 size_t n_probes, std::vector<float>& distances, std::vector<idx_t>& labels) {
  const idx_t n = static_cast<idx_t>(queries.rows);
  const int slices = static_cast<int>(std::min<idx_t>(omp_get_max_threads(), n));
#pragma omp parallel for if (slices > 1) num_threads(slices)
  for (int s = 0; s < slices; ++s) {
    const idx_t first = n * s / slices;
    const idx_t last = n * (s + 1) / slices;
    index.search_preassigned(last - first, queries.row(first), kTopK, assignment.lists.data() + first * n_probes,
                             assignment.distances.data() + first * n_probes, distances.data() + first * kTopK,
                             labels.data() + first * kTopK, false);
  }
}

double Recall(const std::vector<std::vector<uint64_t>>& found, const std::vector<idx_t>& truth) {
  size_t hits = 0;
  for (size_t q = 0; q < found.size(); ++q) {
    const std::set<idx_t> expected(truth.begin() + q * kTopK, truth.begin() + (q + 1) * kTopK);
    for (uint64_t id : found[q]) hits += expected.count(static_cast<idx_t>(id));
  }
  return static_cast<double>(hits) / static_cast<double>(found.size() * kTopK);
}

std::vector<std::vector<uint64_t>> FaissFound(const std::vector<idx_t>& labels, size_t n_queries) {
  std::vector<std::vector<uint64_t>> found(n_queries);
  for (size_t q = 0; q < n_queries; ++q) {
    for (size_t i = 0; i < kTopK; ++i) {
      if (labels[q * kTopK + i] >= 0) found[q].push_back(static_cast<uint64_t>(labels[q * kTopK + i]));
    }
  }
  return found;
}

void PrintRow(const std::string& index, const std::string& mode, size_t n_probes, double candidates, double ours_qps,
              double faiss_qps, const std::string& ours_recall, const std::string& faiss_recall) {
  std::printf("| %-12s | %-14s | %6zu | %10.0f | %11.0f | %11.0f | %6.2fx | %9s | %9s |\n", index.c_str(), mode.c_str(),
              n_probes, candidates, ours_qps, faiss_qps, ours_qps / faiss_qps, ours_recall.c_str(),
              faiss_recall.c_str());
}

std::string Format(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.4f", value);
  return buffer;
}

// The coarse probe itself, beside FAISS's quantizer search for the same lists (with BLAS on
// as many threads as OpenMP, FAISS's own way of spreading it).
void BenchProbe(const Setup& setup, faiss::IndexFlatL2& quantizer) {
  const Array2D<float>& queries = setup.blobs.queries;
  for (size_t n_probes : kProbeCounts) {
    const double ours = BestOf(kRepeats, [&] {
      (void)search::ProbeCentroids(queries, setup.coarse, n_probes, kMetric, kTopK, setup.list_sizes,
                                   setup.blobs.points.rows, 0.0f, 0.95);
    });
    std::vector<float> distances(queries.rows * n_probes);
    std::vector<idx_t> lists(queries.rows * n_probes);
    const BlasThreadsLikeOpenMP blas_threads;
    const double theirs = BestOf(kRepeats, [&] {
      quantizer.search(static_cast<idx_t>(queries.rows), queries.data, static_cast<idx_t>(n_probes), distances.data(),
                       lists.data());
    });
    const double n = static_cast<double>(queries.rows);
    PrintRow("coarse probe", "batch", n_probes, 0, n / ours, n / theirs, "", "");
  }
}

void BenchIndex(const Setup& setup, const IndexPair& pair, size_t n_single) {
  const Array2D<float>& queries = setup.blobs.queries;
  for (size_t n_probes : kProbeCounts) {
    pair.faiss_index->nprobe = n_probes;
    // Batch mode: all queries in one call.
    const search::CoarseProbeResult probe = search::ProbeCentroids(
        queries, setup.coarse, n_probes, kMetric, kTopK, setup.list_sizes, setup.blobs.points.rows, 0.0f, 0.95);
    const RetrieveNeighborsResult batch = CandidatesOf(probe.probed_lists, setup, pair.payload);
    search::RankResults ours;
    const double our_seconds = BestOf(kRepeats, [&] { ours = pair.rank(pair, batch, probe, queries.view()); });
    const FaissAssignment assignment = AssignmentOf(probe, queries, setup);
    std::vector<float> distances(queries.rows * kTopK);
    std::vector<idx_t> labels(queries.rows * kTopK);
    const double their_seconds = BestOf(kRepeats, [&] {
      FaissSearch(*pair.faiss_index, queries, assignment, n_probes, distances, labels);
    });
    double candidates = 0;
    for (idx_t list : assignment.lists) candidates += static_cast<double>(setup.members[list].size());
    const double n = static_cast<double>(queries.rows);
    PrintRow(pair.name, "batch", n_probes, candidates / n, n / our_seconds, n / their_seconds,
             Format(Recall(ours.ids, setup.truth)), Format(Recall(FaissFound(labels, queries.rows), setup.truth)));

    // Single mode: one query per call; each query's own candidates, the best of FAISS's
    // parallel modes 0 (one thread per query) and 1 (a query's lists over the threads).
    double our_single = 0.0, their_single[2] = {0.0, 0.0};
    std::vector<std::vector<uint64_t>> our_found, their_found;
    for (size_t q = 0; q < n_single; ++q) {
      const Array2D<float> query(std::vector<float>(queries.row(q), queries.row(q) + kDim), kDim);
      const search::CoarseProbeResult one = search::ProbeCentroids(
          query, setup.coarse, n_probes, kMetric, kTopK, setup.list_sizes, setup.blobs.points.rows, 0.0f, 0.95);
      const RetrieveNeighborsResult own = CandidatesOf(one.probed_lists, setup, pair.payload);
      search::RankResults result;
      our_single += BestOf(kSingleRepeats, [&] { result = pair.rank(pair, own, one, query.view()); });
      our_found.push_back(result.ids[0]);
      const FaissAssignment single_assignment = AssignmentOf(one, query, setup);
      for (int mode = 0; mode < 2; ++mode) {
        pair.faiss_index->parallel_mode = mode;
        their_single[mode] += BestOf(kSingleRepeats, [&] {
          pair.faiss_index->search_preassigned(1, query.data, kTopK, single_assignment.lists.data(),
                                               single_assignment.distances.data(), distances.data(), labels.data(),
                                               false);
        });
        if (mode == 0) their_found.push_back(FaissFound(labels, 1)[0]);
      }
      pair.faiss_index->parallel_mode = 0;
    }
    if (n_single == 0) continue;
    const int best_mode = their_single[1] < their_single[0] ? 1 : 0;
    const std::vector<idx_t> truth(setup.truth.begin(), setup.truth.begin() + n_single * kTopK);
    const double s = static_cast<double>(n_single);
    PrintRow(pair.name, best_mode == 0 ? "single (f: p0)" : "single (f: p1)", n_probes, candidates / n,
             s / our_single, s / their_single[best_mode], Format(Recall(our_found, truth)),
             Format(Recall(their_found, truth)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 200000, n_queries = 1000, n_single = 1000;
  std::set<std::string> indexes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--n" && i + 1 < argc) {
      n = std::stoul(argv[++i]);
    } else if (arg == "--queries" && i + 1 < argc) {
      n_queries = std::stoul(argv[++i]);
    } else if (arg == "--single" && i + 1 < argc) {
      n_single = std::stoul(argv[++i]);
    } else if (arg == "flat" || arg == "sq8" || arg == "pq") {
      indexes.insert(arg);
    } else {
      std::fprintf(stderr, "usage: %s [flat] [sq8] [pq] [--n N] [--queries Q] [--single S]\n", argv[0]);
      return 2;
    }
  }
  if (indexes.empty()) indexes = {"flat", "sq8", "pq"};
  n_single = std::min(n_single, n_queries);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured

#ifndef NDEBUG
  std::printf("WARNING: assertions are on; timings are not representative\n");
#endif
  std::printf("CPU: %s (%d logical cores)\n", bench::CpuModel().c_str(), omp_get_num_procs());
  std::printf("Threads: OpenMP %d on both sides (OMP_WAIT_POLICY %s); BLAS threads %d\n", omp_get_max_threads(),
              bench::WaitPolicy().c_str(), bench::BlasThreads());
  std::printf("Load average at start: %s\n", bench::LoadAverage().c_str());
  std::printf("BLAS loaded: %s\n", bench::BlasLibrary().c_str());
  std::printf("Build: %s; FAISS: Debian libfaiss-dev (static), compiled with: %s\n", ZELVOR_BUILD_TYPE,
              faiss::get_compile_options().c_str());
  std::printf("Data: %zu x %zu float32 Gaussian blobs (%zu centres, spread %.0f, unit noise), %zu queries from the "
              "same blobs, seed %u\n",
              n, kDim, bench::kBlobCentres, bench::kBlobCentreSpread, n_queries, bench::kBlobSeed);
  const Setup setup = MakeSetup(n, n_queries);
  std::printf("Index: %zu lists (this system's k-means, 10 iterations, draws fixed by the seed; AssignCodes), k = %u, squared Euclidean; "
              "no residuals\n",
              kLists, kTopK);
  std::printf("Modes: batch = %zu queries per call (best of %d); single = one query per call, %zu queries (each "
              "the best of %d)\n",
              n_queries, kRepeats, n_single, kSingleRepeats);
  std::printf("Timed: the ranking call only (RankIVF* vs search_preassigned), except the coarse probe rows "
              "(ProbeCentroids vs IndexFlatL2::search, BLAS on the OpenMP thread count)\n\n");
  std::printf("| %-12s | %-14s | %6s | %10s | %11s | %11s | %7s | %9s | %9s |\n", "index", "mode", "nprobe",
              "cand/query", "zelvor q/s", "faiss q/s", "ratio", "zelvor R", "faiss R");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(14, '-').c_str(), std::string(16, '-').c_str(),
              std::string(8, '-').c_str(), std::string(12, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str(), std::string(9, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());

  faiss::IndexFlatL2 quantizer(kDim);
  quantizer.add(static_cast<idx_t>(kLists), setup.coarse[0].centroids.data);
  BenchProbe(setup, quantizer);
  const std::vector<std::pair<std::string, std::function<IndexPair()>>> makers = {
      {"flat", [&] { return MakeFlat(setup, quantizer); }},
      {"sq8", [&] { return MakeSQ8(setup, quantizer); }},
      {"pq", [&] { return MakePQ(setup, quantizer); }},
  };
  for (const auto& [name, make] : makers) {
    if (indexes.count(name) == 0) continue;
    const IndexPair pair = make();
    BenchIndex(setup, pair, n_single);
  }
  std::printf("\nLoad average at end: %s\n", bench::LoadAverage().c_str());
  return 0;
}
