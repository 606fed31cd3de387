// Payload rows per index type and state: their width, how vectors are encoded into them and
// what Get turns them back into.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/payload_encoding.h"
#include "index/payload_layout.h"
#include "index/vector_reconstruction.h"

namespace zelvor {
namespace {

using zelvor_encrypted_index::ItemBatch;

// Widths are in bytes for 6 dimensions. Untrained rows are floats for each type, 6 * 4 = 24.
// Trained PQ rows hold 3 codes of 4 bytes, 12; SQ rows hold one code per dimension, 6 bytes at 8
// bits and 12 at 16 bits. Trained plain IVF rows have no bytes.
TEST(PayloadLayoutTest, WidthPerTypeAndState) {
  struct Case {
    std::shared_ptr<IndexConfig> config;
    bool trained;
    size_t width;
  };
  const std::vector<Case> cases = {
      {std::make_shared<IndexIVF>(6), false, 24},
      {std::make_shared<IndexIVF>(6), true, 0},
      {std::make_shared<IndexIVFFlat>(6), false, 24},
      {std::make_shared<IndexIVFFlat>(6), true, 24},
      {std::make_shared<IndexIVFPQ>(6, 3), false, 24},
      {std::make_shared<IndexIVFPQ>(6, 3), true, 12},
      {std::make_shared<IndexIVFSQ>(6, 8), false, 24},
      {std::make_shared<IndexIVFSQ>(6, 8), true, 6},
      {std::make_shared<IndexIVFSQ>(6, 16), false, 24},
      {std::make_shared<IndexIVFSQ>(6, 16), true, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadWidth(*c.config, c.trained), c.width)
        << "type " << static_cast<int>(c.config->index_type) << " trained " << c.trained;
  }
}

TEST(PayloadLayoutTest, RefusesWhatHasNoPayloadForm) {
  try {
    (void)PayloadFormOf(IndexIVFSQ(4, 12), true);
    ADD_FAILURE() << "sq_bits 12 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported sq_bits value. Only 8 or 16 are supported.");
  }
  IndexIVF unknown(4);
  // The cast gives an otherwise valid configuration a type that PayloadFormOf does not handle.
  unknown.index_type = static_cast<IndexType>(4);
  try {
    (void)PayloadFormOf(unknown, true);
    ADD_FAILURE() << "index type 4 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported index type for quantization.");
  }
  // An untrained index stores vectors whatever its code width.
  EXPECT_EQ(PayloadFormOf(IndexIVFSQ(4, 12), false), PayloadForm::kFloats);
}

TEST(PayloadLayoutTest, AllocatePayloadGivesZeroBytes) {
  ItemBatch batch;
  // Starting from floats shows that AllocatePayload replaces the kind of payload as well as its
  // size. If the floats stayed, std::get below would throw.
  batch.payload = Array2D<float>(2, 2);
  AllocatePayload(batch, 3, 5);
  const auto& bytes = std::get<Array2D<uint8_t>>(batch.payload);
  ASSERT_EQ(bytes.rows, 3u);
  ASSERT_EQ(bytes.cols, 5u);
  for (uint64_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes.data[i], 0) << i;
}

// Two sub-spaces of two dimensions, three codewords each.
std::vector<search::Codebook> SmallPQ() {
  // Each pair of numbers is one codeword, so the first codebook holds (0, 0), (10, 0) and (0, 10).
  // The zero codeword has no angle, which matters under the cosine metric.
  return {search::Codebook{3, Array2D<float>({0, 0, 10, 0, 0, 10}, 2)},
          search::Codebook{3, Array2D<float>({1, 1, -4, 2, 3, -9}, 2)}};
}

// The nearest codeword of each sub-vector in double precision, by distance or by angle.
std::vector<uint32_t> OracleCodes(const std::vector<float>& x, const std::vector<search::Codebook>& pq, bool cosine) {
  std::vector<uint32_t> codes;
  for (size_t s = 0; s < pq.size(); ++s) {
    const size_t dsub = pq[s].centroids.cols;
    double best = std::numeric_limits<double>::infinity();
    uint32_t best_code = 0;
    for (uint32_t c = 0; c < pq[s].centroids.rows; ++c) {
      double dot = 0, xx = 0, cc = 0, squared = 0;
      for (size_t d = 0; d < dsub; ++d) {
        // Sub-vector s starts at s * dsub, which relies on all codebooks having the same number of
        // columns.
        const double a = x[s * dsub + d], b = pq[s].centroids.row(c)[d];
        dot += a * b;
        xx += a * a;
        cc += b * b;
        squared += (a - b) * (a - b);
      }
      // A zero codeword gives 0 / 0 here, which is NaN. NaN is never less than best, so such a
      // codeword is not chosen by angle. Euclidean shares the squared form, because the square
      // root does not change which codeword is nearest.
      const double distance = cosine ? 1.0 - dot / std::sqrt(xx * cc) : squared;
      // The strict comparison leaves a tie with the lower code.
      if (distance < best) best = distance, best_code = c;
    }
    codes.push_back(best_code);
  }
  return codes;
}

std::vector<uint32_t> CodesOfRow(const ItemBatch& batch, size_t row) {
  const auto view = batch.payload_view();
  std::vector<uint32_t> codes(view.cols / 4);
  // Copying the bytes avoids reading them through a uint32_t pointer, for which they may be
  // misaligned. Codes are 4 bytes each, so a row of 8 bytes gives two.
  std::memcpy(codes.data(), view.row(row), view.cols);
  return codes;
}

TEST(PayloadEncodingTest, PQCodesAreTheNearestCodewordsUnderTheMetric) {
  // The last row tells the metrics apart. By distance (4, 4) is nearest to (0, 0), 32 against 52
  // and 52, so its code is 0. By angle (0, 0) drops out and the other two tie, so its code is 1.
  const std::vector<std::vector<float>> rows = {{9, 1, 2, -8}, {0.5f, 7, -3, 1}, {4, 4, 0.9f, 1.2f}};
  std::vector<float> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  for (const DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean,
                                      DistanceMetric::Cosine}) {
    IndexIVFPQ config(4, 2, 8, metric);
    // Built anew for each metric, because EncodeTrainedPayload takes the array by non-const
    // reference and may empty it, as it does for IVFFlat.
    Array2D<float> vectors(values, 4);
    ItemBatch batch;
    EncodeTrainedPayload(vectors, config, SmallPQ(), {}, batch);
    ASSERT_EQ(batch.payload_view().cols, 8u);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(CodesOfRow(batch, i), OracleCodes(rows[i], SmallPQ(), metric == DistanceMetric::Cosine))
          << "row " << i << " metric " << static_cast<int>(metric);
    }
  }
}

TEST(PayloadEncodingTest, FloatsAreMovedInAndPlainIVFStoresNothing) {
  Array2D<float> vectors({1, 2, 3, 4, 5, 6}, 3);
  // The address is kept to prove a move: a copy would have equal values but other storage.
  const float* storage = vectors.data;
  ItemBatch batch;
  EncodeTrainedPayload(vectors, IndexIVFFlat(3), {}, {}, batch);
  EXPECT_EQ(std::get<Array2D<float>>(batch.payload).data, storage);
  EXPECT_TRUE(vectors.empty());

  Array2D<float> more({1, 2, 3, 4, 5, 6}, 3);
  EncodeTrainedPayload(more, IndexIVF(3), {}, {}, batch);
  // The row count has to survive although the rows have no bytes, so that the batch still has one
  // row per item.
  EXPECT_EQ(batch.payload_rows(), 2u);
  EXPECT_EQ(batch.payload_view().cols, 0u);
}

TEST(PayloadEncodingTest, RefusalsLeaveTheBatchAlone) {
  ItemBatch batch;
  // The float payload is a marker. A refusal that came only after AllocatePayload would leave
  // bytes in its place, and the check at the end would see it.
  batch.payload = Array2D<float>(1, 1);
  // Both refusals use this array, so the first must not have moved it away.
  Array2D<float> vectors({1, 2, 3, 4}, 4);
  try {
    EncodeTrainedPayload(vectors, IndexIVFSQ(4, 8), {}, {}, batch);
    ADD_FAILURE() << "encoded without a scalar quantizer";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No SQ quantizers found. Please train the index first.");
  }
  IndexIVFPQ bad_metric(4, 2);
  bad_metric.metric = static_cast<DistanceMetric>(7);
  try {
    EncodeTrainedPayload(vectors, bad_metric, SmallPQ(), {}, batch);
    ADD_FAILURE() << "encoded under metric 7";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unsupported distance metric.");
  }
  EXPECT_TRUE(std::holds_alternative<Array2D<float>>(batch.payload));
  EXPECT_EQ(vectors.rows, 1u);
}

// A quantizer over [-1, 1] in every dimension of `dim`, for `bits`.
search::ScalarQuantizer UnitQuantizer(size_t dim, int bits) {
  const float top = bits == 8 ? 255.0f : 65535.0f;
  // The range is 2 wide and is cut into top steps. At 8 bits code 0 stands for -1 and code 255 for
  // -1 + 255 * 2 / 255 = 1.
  return {bits, std::vector<float>(dim, -1.0f), std::vector<float>(dim, 2.0f / top)};
}

// Encoding then reconstructing gives back each value within half a quantisation step (or
// the exact vector, or the nearest codewords), for every form, at an odd dimension.
TEST(VectorReconstructionTest, RoundTripsWithinTheQuantisationError) {
  constexpr size_t kDim = 6, kRows = 5;
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(kRows * kDim);
  for (float& v : values) v = uniform(rng);
  const std::vector<search::Codebook> pq = {
      search::Codebook{2, Array2D<float>({-0.5f, -0.5f, 0.5f, 0.5f}, 2)},
      search::Codebook{2, Array2D<float>({0, 1, 1, 0}, 2)},
      search::Codebook{2, Array2D<float>({-1, 0, 0, -1}, 2)}};

  struct Case {
    std::shared_ptr<IndexConfig> config;
    int sq_bits;
    float tolerance;  // per value; negative: compare with the PQ oracle instead
  };
  // Half of a step of 2 / 255 is 1 / 255, and 1e-6 is added for float rounding. At 8 bits the code
  // nearest to 0.3 is 166, which gives back about 0.302, inside the tolerance of about 0.0039.
  // Floats must come back exactly.
  const std::vector<Case> cases = {
      {std::make_shared<IndexIVFFlat>(kDim), 0, 0.0f},
      {std::make_shared<IndexIVFSQ>(kDim, 8), 8, 1.0f / 255.0f + 1e-6f},
      {std::make_shared<IndexIVFSQ>(kDim, 16), 16, 1.0f / 65535.0f + 1e-6f},
      {std::make_shared<IndexIVFPQ>(kDim, 3), 0, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(c.config->index_type)) + " bits " +
                 std::to_string(c.sq_bits));
    const std::vector<search::ScalarQuantizer> sq =
        c.sq_bits ? std::vector{UnitQuantizer(kDim, c.sq_bits)} : std::vector<search::ScalarQuantizer>{};
    // A fresh copy for each case, since the IVFFlat case moves its array into the batch. The
    // values themselves stay untouched for the comparison below.
    Array2D<float> vectors(values, kDim);
    ItemBatch batch;
    EncodeTrainedPayload(vectors, *c.config, pq, sq, batch);
    const PayloadForm form = PayloadFormOf(*c.config, true);
    const auto view = batch.payload_view();
    for (size_t i = 0; i < kRows; ++i) {
      const std::vector<uint8_t> payload(view.row(i), view.row(i) + view.cols);
      const std::vector<float> vector = ReconstructVector(payload, form, *c.config, pq, sq);
      const std::vector<float> original(values.begin() + i * kDim, values.begin() + (i + 1) * kDim);
      // Stops the test here on a wrong length, before the checks below index into the vector.
      ASSERT_EQ(vector.size(), kDim);
      if (c.tolerance < 0) {
        const std::vector<uint32_t> codes = OracleCodes(original, pq, false);
        for (size_t s = 0; s < 3; ++s) {
          // Sub-space s covers values 2s and 2s + 1, so s = 1 covers values 2 and 3. Equality is
          // exact because a codeword is handed back as stored.
          EXPECT_EQ(vector[2 * s], pq[s].centroids.row(codes[s])[0]);
          EXPECT_EQ(vector[2 * s + 1], pq[s].centroids.row(codes[s])[1]);
        }
      } else {
        for (size_t d = 0; d < kDim; ++d) EXPECT_NEAR(vector[d], original[d], c.tolerance) << i << "," << d;
      }
    }
  }
}

// Rows that do not fit their form must throw instead of being read as numbers: a code beyond its
// codebook, 12 bytes where 4 floats need 16, or SQ codes with no quantizer. Empty rows are the
// exception and give an empty vector.
TEST(VectorReconstructionTest, NeverHandsOutCodesAsValues) {
  const IndexIVFPQ pq_config(4, 2);
  const std::vector<search::Codebook> pq = SmallPQ();
  // Codes 1 and 7: the second is outside its codebook of three.
  std::vector<uint8_t> codes(8, 0);
  // Bytes 0 and 4 are the low bytes of the two codes on a little-endian machine. The first code
  // and the row width are valid, so only the second code can cause the throw.
  codes[0] = 1;
  codes[4] = 7;
  EXPECT_THROW((void)ReconstructVector(codes, PayloadForm::kPQCodes, pq_config, pq, {}), std::runtime_error);
  // A row of another width than the index's.
  EXPECT_THROW((void)ReconstructVector(std::vector<uint8_t>(12), PayloadForm::kFloats, IndexIVFFlat(4), {}, {}),
               std::runtime_error);
  // SQ codes without their quantizer.
  EXPECT_THROW((void)ReconstructVector(std::vector<uint8_t>(4), PayloadForm::kSQ8Codes, IndexIVFSQ(4, 8), {}, {}),
               std::runtime_error);
  // An item read without its vector, and a trained plain IVF item: empty.
  EXPECT_TRUE(ReconstructVector({}, PayloadForm::kFloats, IndexIVFFlat(4), {}, {}).empty());
  EXPECT_TRUE(ReconstructVector({}, PayloadForm::kNothing, IndexIVF(4), {}, {}).empty());
}

}  // namespace
}  // namespace zelvor
