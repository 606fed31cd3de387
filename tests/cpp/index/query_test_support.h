// Shared set-up of the query tests: clustered items with random metadata, an index trained by
// hand (quantizers fitted here and handed to the object, as training leaves them), and an
// oracle of the distance each ranker reports, in double precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/array2d.h"
#include "core/index_config.h"
#include "index/encrypted_index.h"
#include "index/query_results.h"
#include "index/quantizer_set.h"

namespace zelvor::testing {

// The OpenMP team of a query test: 2 threads (queries here are small, and a large team spins
// idle on a loaded machine), or 0 (leave the team alone) when OMP_NUM_THREADS is given.
int QueryTestThreads();

// Items in Gaussian clusters, each with an identifier and a metadata document drawn from a
// small vocabulary (color, size, price, flag, tags, info.city), fields missing at random.
struct QueryItems {
  Array2D<float> vectors;
  std::vector<std::string> ids;
  std::vector<nlohmann::json> documents;
  std::vector<std::string> texts;  // the documents' JSON texts, as upserted
};
QueryItems ClusteredItems(size_t n, size_t dim, size_t clusters, uint32_t seed);

// n query vectors near randomly chosen items.
Array2D<float> QueriesNear(const Array2D<float>& items, size_t n, uint32_t seed);

// A random filter over the vocabulary of ClusteredItems (field conditions and logical
// operators up to `depth` levels).
nlohmann::json RandomFilter(std::mt19937& rng, int depth);

// Makes a fresh, empty index trained: fits a coarse codebook of n_lists (and the PQ codebooks
// or the scalar quantizer its type needs) to `training`, fixes the dimension, payload width
// and vocabulary, and stores and caches the state as training would. Returns a copy of the
// quantizers for the oracle.
QuantizerSet HandTrain(EncryptedIndex& index, const Array2D<float>& training, size_t n_lists);

// The distance the index's ranker reports between `query` and every row of `items`: the
// exact metric for untrained and IVFFLAT indexes, the metric to the decoded vector for IVFSQ,
// the per-sub-space sum over the codes for IVFPQ, the metric to the item's list centroid for
// plain IVF.
std::vector<double> OracleDistances(const IndexConfig& config, bool trained, const QuantizerSet& quantizers,
                                    const Array2D<float>& items, const float* query);

// Checks query q of `results` against the true top_k among the items `accepted` marks: as
// many results as there are (up to top_k), distinct identifiers of accepted items, and
// distances that equal, position by position, the oracle's best ones and each result's own
// oracle distance (ties may swap items of equal distance).
void ExpectExactTopK(const QueryResults& results, size_t q, const std::vector<double>& oracle,
                     const std::vector<bool>& accepted, const std::vector<std::string>& ids, size_t top_k);

}  // namespace zelvor::testing
