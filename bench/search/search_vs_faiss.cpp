// Training, coarse assignment and product-quantizer encoding beside FAISS, on one data set.
//
//   bench_search_vs_faiss [train] [assign] [encode] [--n N]
//
// Without workload names it runs all three. The data are n x 128 Gaussian blobs (1,000
// centres drawn with standard deviation 4, unit noise, fixed seed), made here. Both sides run
// in this process on the same OpenMP team size and the same BLAS library, which the search
// library pins to one thread at load. See bench/search/README.md for the columns.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/impl/ProductQuantizer.h>

#include "bench_environment.h"
#include "core/array2d.h"
#include "search/assign_codes.h"
#include "search/kmeans.h"

namespace {

using zelvor::Array2D;
using zelvor::DistanceMetric;
namespace search = zelvor::search;
namespace bench = zelvor::bench;
using bench::BestOf;
using bench::Seconds;
using bench::FaissIndex;
using bench::kBlobDim;

// The parameter texts in the tables spell out 1024, 16 and 256 as literals, so a change to these
// constants needs the same change there.
constexpr size_t kLists = 1024;
// Must divide kBlobDim: 128 / 16 gives sub-vectors of 8 floats.
constexpr size_t kPqSubspaces = 16;
// 256 codewords fit 8-bit codes, which the FAISS quantizer in Encode is built for and its
// byte-by-byte comparison depends on.
constexpr size_t kPqCodewords = 256;
constexpr int kRepeats = 3;  // assignment and encoding: best of three

// The k-means objective, measured the same way for both sides: the mean squared distance of
// every vector to its nearest centroid by FAISS's exact flat search.
double Objective(const Array2D<float>& points, const float* centroids, size_t k) {
  // IndexFlatL2 returns squared distances, so the sum needs no squaring. Using one exact search
  // for both codebooks keeps either side's own assignment code out of the quality figure.
  faiss::IndexFlatL2 index(kBlobDim);
  index.add(static_cast<FaissIndex>(k), centroids);
  std::vector<float> distances(points.rows);
  std::vector<FaissIndex> labels(points.rows);
  index.search(static_cast<FaissIndex>(points.rows), points.data, 1, distances.data(), labels.data());
  // Summed in double, because a float total over many vectors would lose the small terms.
  double sum = 0.0;
  for (float d : distances) sum += d;
  return sum / static_cast<double>(points.rows);
}

// The rate is vectors divided by total seconds. For training that covers all iterations together:
// 200,000 vectors in 4 s print as 50000, whatever the iteration count.
void PrintRow(const char* workload, const char* side, const std::string& parameters, double seconds, size_t vectors,
              const std::string& quality, const std::string& versus) {
  std::printf("| %-17s | %-6s | %-44s | %8.3f | %11.0f | %-17s | %-22s |\n", workload, side, parameters.c_str(),
              seconds, static_cast<double>(vectors) / seconds, quality.c_str(), versus.c_str());
}

// The format must take exactly one double: "%.2fx" with 1.234 gives "1.23x". Text beyond 63
// characters is cut off.
std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// The coarse codebook both assignment workloads use: trained once by this system.
Array2D<float> CoarseCentroids(const Array2D<float>& points) {
  search::KMeansParams params;
  params.k = kLists;
  params.iterations = 10;
  params.batch_size = 16384;
  // The codebook vector is a temporary, so its centroids are moved into the return value before it
  // is destroyed at the end of the statement.
  return std::move(search::TrainKMeans(points, params, DistanceMetric::Euclidean)[0].centroids);
}

// Compares both time and quality, since a shorter training could simply have stopped at a worse
// codebook. The objectives are computed outside the timed calls.
void Train(const bench::Blobs& data) {
  const Array2D<float>& points = data.points;
  search::KMeansParams params;  // the index's default training arguments
  params.k = kLists;
  params.iterations = 100;
  params.batch_size = 16384;
  std::vector<search::Codebook> ours;
  const double our_seconds =
      Seconds([&] { ours = search::TrainKMeans(points, params, DistanceMetric::Euclidean); });
  const double our_objective = Objective(points, ours[0].centroids.data, kLists);

  // FAISS's k-means with its default parameters over its exact flat index, as
  // faiss::kmeans_clustering runs it, without that helper's progress output.
  faiss::Clustering clustering(kBlobDim, kLists);
  // The index FAISS assigns points with during training. The trained centroids are read from the
  // clustering object afterwards.
  faiss::IndexFlatL2 flat(kBlobDim);
  const double their_seconds = Seconds([&] { clustering.train(static_cast<FaissIndex>(points.rows), points.data, flat); });
  const double their_objective = Objective(points, clustering.centroids.data(), kLists);

  // Both ratios are this system over FAISS, so below 1 is better here: 3 s against 4 s prints
  // 0.75x. The speed column of the other two workloads is the other way round.
  PrintRow("coarse training", "zelvor", "k 1024, 100 iterations, batches of 16384", our_seconds, points.rows,
           "objective " + Format("%.1f", our_objective),
           "time " + Format("%.2fx", our_seconds / their_seconds) + ", obj " +
               Format("%.2fx", our_objective / their_objective));
  PrintRow("coarse training", "faiss", "k 1024, " + std::to_string(clustering.niter) + " iterations, whole set",
           their_seconds, points.rows, "objective " + Format("%.1f", their_objective), "");
  // A yardstick for the two objectives: the mean squared distance to the centres the data was
  // drawn from. Unit noise in 128 dimensions puts it near 128.
  std::printf("| %-17s | %-6s | %-44s | %8s | %11s | %-17s | %-22s |\n", "noise floor", "", "mean |x - own centre|^2",
              "", "", Format("%.1f", data.noise_floor).c_str(), "");
}

void Assign(const bench::Blobs& data, const Array2D<float>& centroids) {
  const Array2D<float>& points = data.points;
  // AssignCodes takes a list of codebooks, so the plain centroids are wrapped as the only entry,
  // with k set to match their row count.
  std::vector<search::Codebook> coarse(1);
  coarse[0].k = static_cast<int32_t>(kLists);
  coarse[0].centroids = centroids;
  Array2D<unsigned int> ours;
  const double our_seconds = BestOf(kRepeats, [&] { ours = search::AssignCodes(points, coarse, DistanceMetric::Euclidean); });

  faiss::IndexFlatL2 quantizer(kBlobDim);
  // Both sides get the same centroids in the same order, so list number i means the same on either
  // side and the labels can be compared directly.
  quantizer.add(static_cast<FaissIndex>(kLists), centroids.data);
  std::vector<FaissIndex> theirs(points.rows);
  const double their_seconds =
      BestOf(kRepeats, [&] { quantizer.assign(static_cast<FaissIndex>(points.rows), points.data, theirs.data()); });

  size_t same = 0;
  // Adds 1 for each vector given the same list. A vector almost equally far from two centroids may
  // differ through rounding alone.
  for (size_t i = 0; i < points.rows; ++i) same += ours.data[i] == static_cast<unsigned int>(theirs[i]);
  // Speed is FAISS's time over this system's, so above 1 means faster here: 2 s against 1 s prints
  // 2.00x.
  PrintRow("coarse assignment", "zelvor", "1024 lists, AssignCodes", our_seconds, points.rows,
           Format("%.3f%% agree", 100.0 * same / points.rows),
           "speed " + Format("%.2fx", their_seconds / our_seconds));
  PrintRow("coarse assignment", "faiss", "1024 lists, IndexFlatL2::assign", their_seconds, points.rows, "", "");
}

void Encode(const bench::Blobs& data) {
  const Array2D<float>& points = data.points;
  search::KMeansParams params;
  params.n_subvectors = kPqSubspaces;
  params.k = kPqCodewords;
  params.iterations = 10;
  params.batch_size = 16384;
  // Training is outside the timed calls, and its codebooks serve both encoders, so only the
  // encoding is compared.
  const std::vector<search::Codebook> pq = search::TrainKMeans(points, params, DistanceMetric::Euclidean);
  Array2D<unsigned int> ours(points.rows, kPqSubspaces);
  const double our_seconds = BestOf(kRepeats, [&] { search::EncodePQ(points, pq, ours.view()); });

  // The same codebooks in FAISS's layout: sub-space by sub-space, codeword by codeword.
  faiss::ProductQuantizer their_pq(kBlobDim, kPqSubspaces, 8);
  // 128 / 16 = 8 floats per codeword, so each copy below moves 256 * 8 = 2,048 floats.
  const size_t dsub = kBlobDim / kPqSubspaces;
  for (size_t s = 0; s < kPqSubspaces; ++s) {
    std::memcpy(their_pq.get_centroids(s, 0), pq[s].centroids.data, kPqCodewords * dsub * sizeof(float));
  }
  // With 16 codes of 8 bits, code_size is 16 bytes per vector.
  std::vector<uint8_t> theirs(points.rows * their_pq.code_size);
  const double their_seconds = BestOf(kRepeats, [&] { their_pq.compute_codes(points.data, theirs.data(), points.rows); });

  size_t same = 0;
  // Compares code by code. This works because 8-bit FAISS codes take one byte per sub-space in
  // sub-space order, the same order as the rows of ours. The percentage therefore counts single
  // codes, not whole vectors: one differing code in a vector leaves 15 that agree.
  for (size_t i = 0; i < points.rows * kPqSubspaces; ++i) same += ours.data[i] == theirs[i];
  PrintRow("PQ encoding", "zelvor", "M 16, 256 codewords, EncodePQ", our_seconds, points.rows,
           Format("%.3f%% agree", 100.0 * same / (points.rows * kPqSubspaces)),
           "speed " + Format("%.2fx", their_seconds / our_seconds));
  PrintRow("PQ encoding", "faiss", "M 16, 256 codewords, compute_codes", their_seconds, points.rows, "", "");
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 200000;
  std::set<std::string> workloads;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A --n without a number after it fails this test, matches no workload name and ends in the
    // usage text.
    if (arg == "--n" && i + 1 < argc) {
      n = std::stoul(argv[++i]);
    } else if (arg == "train" || arg == "assign" || arg == "encode") {
      workloads.insert(arg);
    } else {
      std::fprintf(stderr, "usage: %s [train] [assign] [encode] [--n N]\n", argv[0]);
      return 2;
    }
  }
  if (workloads.empty()) workloads = {"train", "assign", "encode"};

#ifndef NDEBUG
  std::printf("WARNING: assertions are on; timings are not representative\n");
#endif
  std::printf("CPU: %s (%d logical cores)\n", bench::CpuModel().c_str(), omp_get_num_procs());
  std::printf("Threads: OpenMP %d on both sides (OMP_WAIT_POLICY %s); BLAS threads %d\n", omp_get_max_threads(),
              bench::WaitPolicy().c_str(), bench::BlasThreads());
  std::printf("Load average at start: %s\n", bench::LoadAverage().c_str());
  std::printf("BLAS loaded: %s\n", bench::BlasLibrary().c_str());
  std::printf("Build: %s; FAISS: Debian libfaiss-dev (static)\n", ZELVOR_BUILD_TYPE);
  // No queries are requested, as the workloads use only the points and the noise floor.
  const bench::Blobs data = bench::MakeBlobs(n);
  std::printf("Data: %zu x %zu float32, Gaussian blobs around %zu centres (spread %.0f, unit noise), seed %u\n", n,
              kBlobDim, bench::kBlobCentres, bench::kBlobCentreSpread, bench::kBlobSeed);
  std::printf("Metric: squared Euclidean; mode: batch (all vectors in one call); times in seconds\n\n");
  std::printf("| %-17s | %-6s | %-44s | %8s | %11s | %-17s | %-22s |\n", "workload", "side", "parameters", "seconds",
              "vectors/s", "quality", "zelvor vs faiss");
  // Each run of dashes is the column width plus 2, for the spaces on either side of a cell: 17
  // becomes 19 and 44 becomes 46. A width changed in PrintRow has to be changed here and in the
  // header row too.
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(19, '-').c_str(), std::string(8, '-').c_str(),
              std::string(46, '-').c_str(), std::string(10, '-').c_str(), std::string(13, '-').c_str(),
              std::string(19, '-').c_str(), std::string(24, '-').c_str());
  if (workloads.count("train")) Train(data);
  // The coarse codebook is trained only when this workload is chosen, and before the clocks in
  // Assign start.
  if (workloads.count("assign")) Assign(data, CoarseCentroids(data.points));
  if (workloads.count("encode")) Encode(data);
  std::printf("\nLoad average at end: %s\n", bench::LoadAverage().c_str());
  return 0;
}
