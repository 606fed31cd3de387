/*
 * Builds the items, the trained state and the expected answers against which the query tests hold
 * an index. The exactness test draws items and queries from seeded generators, calls HandTrain on
 * the still empty index if the case is a trained one, and upserts. It then passes the quantizer
 * copy HandTrain returned to OracleDistances, and those distances to ExpectExactTopK. The oracle
 * shares the library's encoders, so it has the same coding loss as the index, but it computes the
 * distances itself in double precision.
 */
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <unordered_map>

#include "index/payload_layout.h"
#include "index_test_support.h"
#include "search/assign_codes.h"
#include "search/kmeans.h"
#include "search/scalar_quantizer.h"

namespace zelvor::testing {
namespace {

// Documents and random filters draw on the same pools, so that a condition tends to accept some
// items and reject others.
const std::vector<std::string> kColors = {"red", "green", "blue"};
const std::vector<std::string> kCities = {"paris", "rome", "oslo"};
const std::vector<std::string> kTags = {"a", "b", "c", "d"};

double MetricDistance(DistanceMetric metric, const float* q, const float* x, size_t dim) {
  double dot = 0, qq = 0, xx = 0, squared = 0;
  for (size_t d = 0; d < dim; ++d) {
    // Widening one factor first makes the whole product a double; multiplying two floats would
    // round before the sum.
    dot += double{q[d]} * x[d];
    qq += double{q[d]} * q[d];
    xx += double{x[d]} * x[d];
    squared += (double{q[d]} - x[d]) * (double{q[d]} - x[d]);
  }
  switch (metric) {
    case DistanceMetric::Euclidean:
      return std::sqrt(squared);
    case DistanceMetric::SquaredEuclidean:
      return squared;
    case DistanceMetric::Cosine:
      // A zero vector has no direction and would give 0 / 0. It counts as distance 1, the same as
      // a vector at right angles.
      return qq * xx == 0 ? 1.0 : 1.0 - dot / std::sqrt(qq * xx);
  }
  return 0;
}

nlohmann::json RandomDocument(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  nlohmann::json doc = nlohmann::json::object();
  if (unit(rng) < 0.85) doc["color"] = pick(kColors);
  doc["size"] = static_cast<int>(rng() % 10);
  // Rounds to two decimals between 0 and 100: a draw of 0.123456 becomes 1234.56, then 1235, then
  // 12.35.
  doc["price"] = std::round(unit(rng) * 10000) / 100;
  // One draw decides whether the flag is there and a second its value, so a missing flag and a
  // false one both occur, which $exists has to tell apart.
  if (unit(rng) < 0.5) doc["flag"] = unit(rng) < 0.5;
  nlohmann::json tags = nlohmann::json::array();
  for (const std::string& tag : kTags) {
    if (unit(rng) < 0.35) tags.push_back(tag);
  }
  // The array is written even when no tag was drawn, so documents hold an empty list here, never a
  // missing field.
  doc["tags"] = tags;
  if (unit(rng) < 0.8) doc["info"] = {{"city", pick(kCities)}};
  return doc;
}

nlohmann::json RandomCondition(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  switch (rng() % 9) {
    case 0:
      // The nested braces make a JSON object, here {"color": "red"}, because the inner list is a
      // pair that starts with a string.
      return {{"color", pick(kColors)}};
    case 1:
      return {{"size", {{"$gte", static_cast<int>(rng() % 10)}}}};
    case 2:
      return {{"price", {{"$lt", static_cast<double>(rng() % 100)}}}};
    case 3:
      // Both picks may give the same colour, so the operand list can hold a repeat.
      return {{"color", {{"$in", {pick(kColors), pick(kColors)}}}}};
    case 4:
      return {{"color", {{"$nin", {pick(kColors)}}}}};
    case 5:
      return {{"size", {{"$ne", static_cast<int>(rng() % 10)}}}};
    case 6:
      return {{"flag", {{"$exists", rng() % 2 == 0}}}};
    case 7:
      return {{"info.city", pick(kCities)}};
    default:
      return {{"tags", pick(kTags)}};
  }
}

}  // namespace

int QueryTestThreads() { return std::getenv("OMP_NUM_THREADS") != nullptr ? 0 : 2; }

QueryItems ClusteredItems(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  // Centres spread four times as widely as the noise around them, so clusters mostly stand apart
  // while neighbours within one stay close.
  std::normal_distribution<float> centre(0.0f, 4.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& value : centres) value = centre(rng);
  QueryItems items;
  items.vectors = Array2D<float>(n, dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t d = 0; d < dim; ++d) items.vectors.data[i * dim + d] = centres[c * dim + d] + noise(rng);
    items.ids.push_back("item-" + std::to_string(i));
    // Documents come from the same generator as the vectors, so changing dim or the order of draws
    // changes the metadata as well.
    items.documents.push_back(RandomDocument(rng));
    items.texts.push_back(items.documents.back().dump());
  }
  return items;
}

Array2D<float> QueriesNear(const Array2D<float>& items, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  Array2D<float> queries(n, items.cols);
  for (size_t q = 0; q < n; ++q) {
    // Needs at least one item, since the remainder by zero rows is undefined.
    const size_t i = rng() % items.rows;
    for (size_t d = 0; d < items.cols; ++d) queries.data[q * items.cols + d] = items.data[i * items.cols + d] + noise(rng);
  }
  return queries;
}

nlohmann::json RandomFilter(std::mt19937& rng, int depth) {
  // Recursion ends here at depth 0 at the latest, and one time in three earlier. A depth of 3
  // therefore nests at most three operators above a field condition.
  if (depth <= 0 || rng() % 3 == 0) return RandomCondition(rng);
  const int kind = static_cast<int>(rng() % 4);
  // $not takes a single filter, while the other three take an array, here of one to three
  // operands; kinds 0 to 2 index their names below.
  if (kind == 3) return {{"$not", RandomFilter(rng, depth - 1)}};
  nlohmann::json operands = nlohmann::json::array();
  const size_t count = 1 + rng() % 3;
  for (size_t i = 0; i < count; ++i) operands.push_back(RandomFilter(rng, depth - 1));
  static const char* kLogical[] = {"$and", "$or", "$nor"};
  return {{kLogical[kind], operands}};
}

QuantizerSet HandTrain(EncryptedIndex& index, const Array2D<float>& training, size_t n_lists) {
  // This is a reference to the index's own configuration, so the dimension and list count set here
  // are what PayloadWidth reads further down.
  IndexConfig& config = EncryptedIndexTestPeer::Config(index);
  config.dimension = training.cols;
  config.set_n_lists(n_lists);

  auto set = std::make_unique<QuantizerSet>();
  search::KMeansParams coarse;
  coarse.k = n_lists;
  coarse.iterations = 20;
  set->coarse = search::TrainKMeans(training, coarse, config.metric);
  if (config.index_type == IndexType::IVFPQ) {
    search::KMeansParams pq;
    pq.n_subvectors = config.pq_dim();
    // One codeword per code value: 6 bits give 64 codewords in each sub-space.
    pq.k = size_t{1} << config.pq_bits();
    pq.iterations = 20;
    set->pq = search::TrainKMeans(training, pq, config.metric);
  }
  if (config.index_type == IndexType::IVFSQ) {
    search::ScalarQuantizer sq;
    sq.bits = static_cast<int32_t>(config.sq_bits());
    // The highest code: 255 for 8 bits, 65535 for 16.
    const double levels = std::ldexp(1.0, sq.bits) - 1;
    for (size_t d = 0; d < training.cols; ++d) {
      // Both bounds start from the first row, so the training set must not be empty.
      float lo = training.data[d], hi = training.data[d];
      for (size_t i = 0; i < training.rows; ++i) {
        lo = std::min(lo, training.data[i * training.cols + d]);
        hi = std::max(hi, training.data[i * training.cols + d]);
      }
      sq.minimum.push_back(lo);
      // The step between neighbouring codes: a column from -2 to 3.1 at 8 bits gives 5.1 / 255 =
      // 0.02. A constant column gives a step of 0.
      sq.scale.push_back(static_cast<float>((hi - lo) / levels));
    }
    set->sq.push_back(sq);
  }

  // The copy has to be made before the set is moved into the index, as the pointer is null
  // afterwards. Cloning the centroids gives the caller arrays of its own.
  QuantizerSet copy;
  for (const search::Codebook& c : set->coarse) copy.coarse.push_back({c.k, c.centroids.Clone()});
  for (const search::Codebook& c : set->pq) copy.pq.push_back({c.k, c.centroids.Clone()});
  copy.sq = set->sq;

  zelvor_encrypted_index::Client& client = *EncryptedIndexTestPeer::EncryptedClient(index);
  client.ResizeVocabulary(n_lists);
  // The trained payload width can differ from the untrained one, which is why the index must hold
  // no items yet.
  client.payload_size(PayloadWidth(config, /*trained=*/true));
  EncryptedIndexTestPeer::SetQuantizers(index, std::move(set));
  EncryptedIndexTestPeer::SetTrained(index, true, 1);
  // Storing and caching come last, when quantizers and trained flag are in place, so that another
  // object loading the index finds the complete state.
  EncryptedIndexTestPeer::Store(index);
  EncryptedIndexTestPeer::CacheQuantizers(index);
  return copy;
}

std::vector<double> OracleDistances(const IndexConfig& config, bool trained, const QuantizerSet& quantizers,
                                    const Array2D<float>& items, const float* query) {
  const size_t n = items.rows;
  const size_t dim = items.cols;
  const DistanceMetric metric = config.metric;
  std::vector<double> distances(n);
  // Until it is trained, an index of whatever type is expected to rank by the exact metric.
  const IndexType kind = trained ? config.index_type : IndexType::IVFFLAT;
  switch (kind) {
    case IndexType::IVFFLAT:
      for (size_t i = 0; i < n; ++i) distances[i] = MetricDistance(metric, query, items.data + i * dim, dim);
      break;
    case IndexType::IVFSQ: {
      const search::ScalarQuantizer& sq = quantizers.sq.front();
      Array2D<float> decoded;
      // The code type has to match the quantizer's width; anything but 8 bits is taken as 16.
      if (sq.bits == 8) {
        Array2D<uint8_t> codes(n, dim);
        search::EncodeSQ<uint8_t>(items, sq, {codes.data, n, dim});
        decoded = search::DecodeSQ<uint8_t>({codes.data, n, dim}, sq);
      } else {
        Array2D<uint16_t> codes(n, dim);
        search::EncodeSQ<uint16_t>(items, sq, {codes.data, n, dim});
        decoded = search::DecodeSQ<uint16_t>({codes.data, n, dim}, sq);
      }
      for (size_t i = 0; i < n; ++i) distances[i] = MetricDistance(metric, query, decoded.data + i * dim, dim);
      break;
    }
    case IndexType::IVFPQ: {
      const size_t m = quantizers.pq.size();
      // One codebook per sub-space; their number is taken to divide the dimension, as 8 / 4 = 2
      // does.
      const size_t sub = dim / m;
      Array2D<unsigned int> codes(n, m);
      if (metric == DistanceMetric::Cosine) {
        search::EncodePQCosine(items, quantizers.pq, {codes.data, n, m});
      } else {
        search::EncodePQ(items, quantizers.pq, {codes.data, n, m});
      }
      const DistanceMetric per_subspace =
          metric == DistanceMetric::Cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
      for (size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (size_t s = 0; s < m; ++s) {
          const float* codeword = quantizers.pq[s].centroids.data + codes.data[i * m + s] * sub;
          sum += MetricDistance(per_subspace, query + s * sub, codeword, sub);
        }
        // Euclidean distance sums squares and takes one root at the end: parts of 3 and 4 give
        // sqrt(9 + 16) = 5, where adding the parts would give 7. Cosine stays the plain sum of the
        // sub-space distances.
        distances[i] = metric == DistanceMetric::Euclidean ? std::sqrt(sum) : sum;
      }
      break;
    }
    case IndexType::IVF: {
      // Items of one list share its centroid and so tie exactly; the checks have to accept them in
      // any order.
      const Array2D<unsigned int> lists = search::AssignCodes(items, quantizers.coarse, metric);
      const Array2D<float>& centroids = quantizers.coarse.front().centroids;
      for (size_t i = 0; i < n; ++i) {
        distances[i] = MetricDistance(metric, query, centroids.data + lists.data[i] * dim, dim);
      }
      break;
    }
  }
  return distances;
}

void ExpectExactTopK(const QueryResults& results, size_t q, const std::vector<double>& oracle,
                     const std::vector<bool>& accepted, const std::vector<std::string>& ids, size_t top_k) {
  std::vector<double> best;
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < oracle.size(); ++i) {
    position[ids[i]] = i;
    if (accepted[i]) best.push_back(oracle[i]);
  }
  std::sort(best.begin(), best.end());
  // With 3 accepted items and a top_k of 10, three results are expected; with none accepted, zero.
  best.resize(std::min(best.size(), top_k));

  // Sizes are asserted because the loop below indexes both arrays up to best.size().
  ASSERT_EQ(results.ids[q].size(), best.size()) << "query " << q;
  ASSERT_EQ(results.distances[q].size(), best.size()) << "query " << q;
  EXPECT_EQ(results.counts[q], static_cast<int32_t>(best.size())) << "query " << q;
  // The tolerance is relative for large distances and absolute for small ones: 0.2 at 200, but
  // 0.001 for anything up to 1.
  auto close = [](double a, double b) { return std::abs(a - b) <= 1e-3 * std::max(1.0, std::abs(b)); };
  std::vector<std::string> seen;
  for (size_t r = 0; r < best.size(); ++r) {
    const std::string& id = results.ids[q][r];
    const auto found = position.find(id);
    ASSERT_NE(found, position.end()) << "unknown id " << id;
    EXPECT_TRUE(accepted[found->second]) << "query " << q << " returned " << id << ", which the filter rejects";
    // This check holds the rank to the best possible distance and the next one holds the
    // identifier to its own distance. Tied items may swap and pass both; a good distance reported
    // under the wrong identifier fails the second.
    EXPECT_TRUE(close(results.distances[q][r], best[r]))
        << "query " << q << " rank " << r << ": " << results.distances[q][r] << " vs best " << best[r];
    EXPECT_TRUE(close(results.distances[q][r], oracle[found->second]))
        << "query " << q << " " << id << ": reported " << results.distances[q][r] << ", oracle "
        << oracle[found->second];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << "query " << q << " returned " << id << " twice";
    seen.push_back(id);
  }
}

}  // namespace zelvor::testing
