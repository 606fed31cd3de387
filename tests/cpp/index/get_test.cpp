// Get end to end: for every index type, untrained and trained, the vector within the
// quantisation error of what was upserted, with contents and metadata; unknown identifiers
// are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "index/upsert_fixture.h"

namespace zelvor::testing {
namespace {

using GetTest = UpsertFixture;

// The concatenated nearest codewords of `x`, found by brute force in double precision.
std::vector<float> PQOracle(const float* x, const std::vector<search::Codebook>& pq) {
  std::vector<float> out;
  // Each codebook covers the next dsub components of x, so three codebooks of 2 columns read x at
  // offsets 0, 2 and 4. The column counts together must not exceed the length of x, which is
  // passed as a bare pointer.
  size_t offset = 0;
  for (const search::Codebook& codebook : pq) {
    const size_t dsub = codebook.centroids.cols;
    double best = std::numeric_limits<double>::infinity();
    const float* nearest = nullptr;
    for (uint64_t c = 0; c < codebook.centroids.rows; ++c) {
      double distance = 0;
      for (size_t d = 0; d < dsub; ++d) {
        const double diff = double(x[offset + d]) - codebook.centroids.row(c)[d];
        distance += diff * diff;
      }
      // The strict comparison keeps the lowest row on a tie. A codebook needs at least one row,
      // because nearest would otherwise still be null at the insert below.
      if (distance < best) best = distance, nearest = codebook.centroids.row(c);
    }
    out.insert(out.end(), nearest, nearest + dsub);
    offset += dsub;
  }
  return out;
}

TEST_P(GetTest, VectorsContentsAndMetadataPerTypeAndState) {
  static constexpr size_t kDim = 6, kLists = 3, kItems = 7;
  struct Case {
    std::string what;
    std::function<std::unique_ptr<IndexConfig>()> make;
  };
  const std::vector<Case> cases = {
      {"IVF", [] { return std::make_unique<IndexIVF>(kDim); }},
      {"IVFFLAT", [] { return std::make_unique<IndexIVFFlat>(kDim); }},
      {"IVFPQ", [] { return std::make_unique<IndexIVFPQ>(kDim, 3); }},
      {"IVFSQ 8", [] { return std::make_unique<IndexIVFSQ>(kDim, 8); }},  // 6 code bytes: not whole floats
      {"IVFSQ 16", [] { return std::make_unique<IndexIVFSQ>(kDim, 16); }},
  };
  const Array2D<float> sample = Blobs(90, kDim, kLists, 41);
  // Items from the sample, so they lie inside the scalar quantizer's range.
  Array2D<float> items(kItems, kDim);
  std::copy_n(sample.data, kItems * kDim, items.data);
  std::vector<std::string> ids, metadata;
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < kItems; ++i) {
    ids.push_back(Text("g", i));
    metadata.push_back(Text("{\"i\": ", i, "}"));
    // The first byte is the item's number, so contents returned for the wrong item do not compare
    // equal.
    contents.push_back({static_cast<uint8_t>(i), 0xff});
  }
  std::vector<std::string> asked = {"unknown"};
  // The unknown identifier leads and the known ones follow backwards, so results in upsert order,
  // or with a gap for the unknown one, would fail the checks.
  asked.insert(asked.end(), ids.rbegin(), ids.rend());

  for (const Case& c : cases) {
    for (const bool trained : {false, true}) {
      SCOPED_TRACE(c.what + (trained ? " trained" : " untrained"));
      auto config = c.make();
      // An untrained index has a single list; a trained one has as many lists as its quantizers
      // were fitted for.
      config->set_n_lists(trained ? kLists : 1);
      const QuantizerSet set = FittedQuantizers(*config, sample, kLists);
      auto index = trained ? CreateTrained(*config, set) : Create(*config);
      // Upsert gets a copy, so items stays the reference that the results are compared with.
      Array2D<float> vectors = items.Clone();
      index->Upsert(ids, vectors, contents, metadata);

      // An empty field list asks for vector, contents and metadata together.
      const std::vector<ItemResult> results = index->Get(asked, {});
      ASSERT_EQ(results.size(), kItems);
      for (size_t r = 0; r < kItems; ++r) {
        // Undoes the reversed request: result 0 belongs to item 6 and result 6 to item 0.
        const size_t i = kItems - 1 - r;
        const ItemResult& item = results[r];
        EXPECT_EQ(item.id, ids[i]);
        EXPECT_EQ(item.contents, contents[i]);
        EXPECT_EQ(item.metadata, metadata[i]);
        const float* original = items.row(i);
        // A trained IVF index gives back no vector, while contents and metadata still arrive as
        // checked above.
        if (trained && config->index_type == IndexType::IVF) {
          EXPECT_TRUE(item.vector.empty());
        } else if (trained && config->index_type == IndexType::IVFPQ) {
          // The result is made of codewords, not of an approximation of them, so it must equal the
          // oracle exactly.
          EXPECT_EQ(item.vector, PQOracle(original, set.pq));
        } else {
          ASSERT_EQ(item.vector.size(), kDim);
          for (size_t d = 0; d < kDim; ++d) {
            // Half a quantisation step (and a rounding) for SQ; exact for stored floats.
            const float tolerance =
                trained && config->index_type == IndexType::IVFSQ ? set.sq.front().scale[d] * 0.5f + 1e-5f : 0.0f;
            // A tolerance of 0 demands equality; a trained IVFSQ dimension with a scale of 0.02
            // may be off by 0.01001.
            EXPECT_NEAR(item.vector[d], original[d], tolerance) << "item " << i << " dimension " << d;
          }
        }
      }
      index->DeleteIndex();
    }
  }
}

TEST_P(GetTest, FieldsSelectWhatIsRead) {
  IndexIVFFlat config(2);
  auto index = Create(config);
  Array2D<float> vectors({1, 2}, 2);
  index->Upsert({"a"}, vectors, {{9}}, {"{\"k\": 1}"});
  // The item was stored with all three parts, so the empty vector and contents below come from the
  // field list and not from missing data.
  const std::vector<ItemResult> results = index->Get({"a"}, {ItemFields::Metadata});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].vector.empty());
  EXPECT_TRUE(results[0].contents.empty());
  EXPECT_EQ(results[0].metadata, "{\"k\": 1}");
  // No identifiers give no results, even though the index holds an item.
  EXPECT_TRUE(index->Get({}, {}).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, GetTest, kStoreKinds, StoreKindName);

}  // namespace
}  // namespace zelvor::testing
