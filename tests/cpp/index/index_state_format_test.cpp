/*
 * Checks the stored form of an index's state in both directions. Expected bytes come from a plain
 * description of the field values, RawState, which HandBuilt turns into a buffer without using the
 * writer under test. The writer's output must equal that buffer byte for byte, and the reader must
 * then recover the same configuration and quantizers from it. The same builder also produces the
 * states the reader has to refuse, alongside buffers damaged by hand. Failures are turned into
 * texts, so refusal cases are compared by their exact message.
 */
#include "index/index_state_format.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/quantizer_test_sets.h"

namespace zelvor {
namespace {

using testing::SameSet;
using testing::SampleSet;

// A FlatBuffers vtable starts with two 16-bit sizes, followed by one 16-bit entry per field, so
// field 0 is at 4 and field 3 at 10.
constexpr flatbuffers::voffset_t Slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// The row count k is kept apart from the values so that the two can disagree: k 3 with 2 columns
// and 4 values claims three rows but holds two.
struct RawCodebook {
  int32_t k = 0;
  uint32_t cols = 0;
  std::vector<float> values;
};

// Everything one stored state holds, as raw field values, so a case can also hold values the
// writer never produces (texts in the wrong case, a codebook with 0 columns).
struct RawState {
  std::string name = "idx";
  std::string type = "IVF";
  uint32_t dimension = 0;
  std::string metric = "Euclidean";
  uint32_t n_lists = 1;
  uint32_t pq_dim = 0;
  uint32_t pq_bits = 0;
  uint32_t sq_bits = 0;
  // No value leaves the field out of the table, whereas an empty string is written as a string of
  // length 0.
  std::optional<std::string> model;
  std::vector<RawCodebook> coarse;
  std::vector<RawCodebook> pq;
  std::vector<search::ScalarQuantizer> sq;
  bool trained = false;
  int32_t version = 0;
  // When false, the name is neither created nor added, which gives a state that lacks the field
  // rather than one with an empty name.
  bool with_name = true;
};

// The format written out field by field: the build order of the format, each table's fields
// added largest first and, among equal sizes, from the last field to the first, and every
// scalar equal to its default left out.
std::vector<uint8_t> HandBuilt(const RawState& s) {
  // The builder fills its buffer from the back and cannot nest objects, so strings and vectors
  // must be finished before the table that refers to them is started. Changing the order of these
  // calls changes the bytes.
  flatbuffers::FlatBufferBuilder b(1024);
  const auto type = b.CreateString(s.type);
  const auto metric = b.CreateString(s.metric);
  const auto model = s.model ? b.CreateString(*s.model) : flatbuffers::Offset<flatbuffers::String>();
  auto table = b.StartTable();
  // AddOffset skips a null offset, so an absent model takes no space in the table.
  b.AddOffset(Slot(7), model);
  b.AddElement<uint32_t>(Slot(6), s.sq_bits, 0);
  b.AddElement<uint32_t>(Slot(5), s.pq_bits, 0);
  b.AddElement<uint32_t>(Slot(4), s.pq_dim, 0);
  // Only a value equal to the default, the last argument, is left out: n_lists 1 is stored and
  // n_lists 0 would not be.
  b.AddElement<uint32_t>(Slot(3), s.n_lists, 0);
  b.AddOffset(Slot(2), metric);
  b.AddElement<uint32_t>(Slot(1), s.dimension, 0);
  b.AddOffset(Slot(0), type);
  const flatbuffers::Offset<void> config(b.EndTable(table));

  auto codebooks = [&](const std::vector<RawCodebook>& list) {
    std::vector<flatbuffers::Offset<void>> offsets;
    for (const RawCodebook& codebook : list) {
      // The values go in before the codebook's own table, and each codebook is completed before
      // the next begins, so the byte order follows the list.
      const auto data = b.CreateVector(codebook.values);
      auto t = b.StartTable();
      b.AddOffset(Slot(2), data);
      b.AddElement<uint32_t>(Slot(1), codebook.cols, 0);
      b.AddElement<int32_t>(Slot(0), codebook.k, 0);
      offsets.emplace_back(b.EndTable(t));
    }
    return offsets;
  };
  const auto coarse = codebooks(s.coarse);
  const auto pq = codebooks(s.pq);
  std::vector<flatbuffers::Offset<void>> sq;
  for (const auto& q : s.sq) {
    const auto min = b.CreateVector(q.minimum);
    const auto scale = b.CreateVector(q.scale);
    auto t = b.StartTable();
    b.AddOffset(Slot(3), scale);
    b.AddOffset(Slot(2), min);
    // The dimension is taken from the minimum vector; scale is written at its own length and not
    // compared with it.
    b.AddElement<uint32_t>(Slot(1), static_cast<uint32_t>(q.minimum.size()), 0);
    b.AddElement<int32_t>(Slot(0), q.bits, 0);
    sq.emplace_back(b.EndTable(t));
  }
  // An empty list still becomes a vector of length 0, so an untrained state has all three
  // quantizer vectors present.
  const auto coarse_vector = b.CreateVector(coarse);
  const auto pq_vector = b.CreateVector(pq);
  const auto sq_vector = b.CreateVector(sq);
  auto quantizers_start = b.StartTable();
  b.AddOffset(Slot(2), sq_vector);
  b.AddOffset(Slot(1), pq_vector);
  b.AddOffset(Slot(0), coarse_vector);
  const flatbuffers::Offset<void> quantizers(b.EndTable(quantizers_start));
  const auto name = s.with_name ? b.CreateString(s.name) : flatbuffers::Offset<flatbuffers::String>();
  auto root = b.StartTable();
  b.AddElement<int32_t>(Slot(4), s.version, 0);
  b.AddOffset(Slot(2), quantizers);
  b.AddOffset(Slot(1), config);
  b.AddOffset(Slot(0), name);
  // The flag comes last although its id is 3, because it takes one byte and the other root fields
  // take four.
  b.AddElement<uint8_t>(Slot(3), s.trained ? 1 : 0, 0);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(root)));
  // Copies the bytes out, since the builder's buffer is gone once the function returns.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<RawCodebook> RawCodebooks(const std::vector<search::Codebook>& codebooks) {
  std::vector<RawCodebook> raw;
  for (const auto& c : codebooks) {
    raw.push_back({c.k, static_cast<uint32_t>(c.centroids.cols),
                   {c.centroids.data, c.centroids.data + c.centroids.size()}});
  }
  return raw;
}

struct ConfigCase {
  std::shared_ptr<IndexConfig> config;
  RawState raw;  // the texts and numbers the configuration must be stored as
};

// The type, metric and code sizes are spelled out by the caller instead of being read from the
// configuration, so a wrong getter cannot make the expected and written values agree. Dimension
// and list count do come from the configuration.
ConfigCase Case(std::shared_ptr<IndexConfig> config, const char* type, const char* metric, uint32_t pq_dim = 0,
                uint32_t pq_bits = 0, uint32_t sq_bits = 0) {
  RawState raw;
  raw.type = type;
  raw.metric = metric;
  raw.dimension = static_cast<uint32_t>(config->dimension);
  raw.n_lists = static_cast<uint32_t>(config->n_lists());
  raw.pq_dim = pq_dim;
  raw.pq_bits = pq_bits;
  raw.sq_bits = sq_bits;
  // The configuration is moved only here, after its dimension and list count have been read.
  return {std::move(config), raw};
}

std::vector<ConfigCase> ConfigCases() {
  auto flat = std::make_shared<IndexIVFFlat>(16, DistanceMetric::Cosine);
  flat->set_n_lists(64);
  auto pq = std::make_shared<IndexIVFPQ>(8, 2, 8, DistanceMetric::SquaredEuclidean);
  pq->set_n_lists(3);
  auto sq = std::make_shared<IndexIVFSQ>(5, 8, DistanceMetric::Euclidean);
  sq->set_n_lists(3);
  // The four entries cover each index type and all three metrics, and a dimension of 0 for plain
  // IVF.
  return {Case(std::make_shared<IndexIVF>(0), "IVF", "Euclidean"), Case(flat, "IVFFLAT", "Cosine"),
          Case(pq, "IVFPQ", "SquaredEuclidean", 2, 8), Case(sq, "IVFSQ", "Euclidean", 0, 0, 8)};
}

TEST(IndexStateFormatTest, GoldenBytesForEveryClassTrainedAndUntrainedWithAndWithoutModel) {
  for (const ConfigCase& c : ConfigCases()) {
    for (const bool trained : {false, true}) {
      for (const std::optional<std::string>& model : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>("all-MiniLM-L6-v2")}) {
        SCOPED_TRACE(c.raw.type + (trained ? " trained" : " untrained") + " model=" +
                     (model ? "\"" + *model + "\"" : "absent"));
        // The configuration in the case is shared by six combinations of training and model, so
        // the model is set on a clone.
        std::unique_ptr<IndexConfig> config = c.config->clone();
        config->embedding_model = model;
        // One sample set serves every configuration whatever its dimension, so writing and reading
        // must not depend on the quantizers fitting the configuration.
        const QuantizerSet set = trained ? SampleSet(2.0f) : QuantizerSet{};
        const std::vector<uint8_t> written =
            SerializeIndexStateFields({"idx", *config, set, trained, trained ? 7 : 0});

        RawState raw = c.raw;
        raw.model = model;
        raw.trained = trained;
        raw.version = trained ? 7 : 0;
        raw.coarse = RawCodebooks(set.coarse);
        raw.pq = RawCodebooks(set.pq);
        raw.sq = set.sq;
        // Comparing whole buffers also pins field order, padding and omitted defaults, which a
        // round trip through the reader would not notice.
        EXPECT_EQ(written, HandBuilt(raw));

        const StoredIndexState read = ReadIndexState(written);
        EXPECT_EQ(read.index_name, "idx");
        EXPECT_EQ(read.is_trained, trained);
        EXPECT_EQ(read.quantizer_version, trained ? 7 : 0);
        // Dereferencing makes typeid report the dynamic class, so the reader must rebuild the same
        // subclass and not just equal numbers.
        EXPECT_EQ(typeid(*read.config), typeid(*config));
        EXPECT_EQ(read.config->dimension, config->dimension);
        EXPECT_EQ(read.config->metric, config->metric);
        EXPECT_EQ(read.config->n_lists(), config->n_lists());
        EXPECT_EQ(read.config->pq_dim(), config->pq_dim());
        EXPECT_EQ(read.config->pq_bits(), config->pq_bits());
        EXPECT_EQ(read.config->sq_bits(), config->sq_bits());
        // The stored format cannot say "no model": an absent name reads back as an empty one.
        EXPECT_EQ(read.config->embedding_model, model.value_or(""));
        EXPECT_TRUE(SameSet(read.quantizers, set));
      }
    }
  }
}

TEST(IndexStateFormatTest, NewIvfIndexLeavesDefaultsOut) {
  const IndexIVF config(0);
  const std::vector<uint8_t> bytes = SerializeIndexStateFields({"idx", config, QuantizerSet{}, false, 0});
  // The state is a view into bytes, which must therefore outlive it.
  const stored::IndexState& state = VerifiedIndexState(bytes);
  // Generated accessors return the default for an absent field, so only the underlying table can
  // tell "left out" from "stored as 0". GetOptionalFieldOffset gives 0 for a field that is not
  // there.
  const auto* root = reinterpret_cast<const flatbuffers::Table*>(&state);
  EXPECT_EQ(root->GetOptionalFieldOffset(Slot(3)), 0) << "is_trained";
  EXPECT_EQ(root->GetOptionalFieldOffset(Slot(4)), 0) << "quantizer_version";
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(state.config());
  for (const int id : {1, 4, 5, 6}) EXPECT_EQ(table->GetOptionalFieldOffset(Slot(id)), 0) << "field " << id;
  EXPECT_NE(table->GetOptionalFieldOffset(Slot(3)), 0) << "n_lists";
  ASSERT_NE(state.quantizers(), nullptr);
  ASSERT_NE(state.quantizers()->coarse(), nullptr);
  EXPECT_EQ(state.quantizers()->coarse()->size(), 0u);
  ASSERT_NE(state.quantizers()->pq(), nullptr);
  ASSERT_NE(state.quantizers()->sq(), nullptr);
}

TEST(IndexStateFormatTest, OutOfRangeEnumsAndNumbersAreNotWritten) {
  // Catches only std::invalid_argument; an exception of another kind escapes and fails the test.
  auto write_failure = [](const IndexConfig& config) -> std::string {
    try {
      (void)SerializeIndexStateFields({"idx", config, QuantizerSet{}, false, 0});
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(written)";
  };
  IndexIVF config(4);
  config.index_type = static_cast<IndexType>(4);
  EXPECT_EQ(write_failure(config), "Unknown index type");
  // Restores a valid type first, so that the next refusal can only come from the metric.
  config.index_type = IndexType::IVF;
  config.metric = static_cast<DistanceMetric>(3);
  EXPECT_EQ(write_failure(config), "Unknown distance metric");

  // Numbers the 32-bit fields cannot hold would be read back as their low bits (8 for pq_bits
  // 2^32 + 8): refused, while the largest that fits is written.
  constexpr size_t kBeyond = (size_t{1} << 32) + 8;
  constexpr size_t kLargest = 0xFFFFFFFF;
  const struct {
    const char* field;
    std::function<void(IndexIVFPQ&, size_t)> set;
  } fields[] = {
      {"dimension", [](IndexIVFPQ& c, size_t v) { c.dimension = v; }},
      {"n_lists", [](IndexIVFPQ& c, size_t v) { c.set_n_lists(v); }},
      {"pq_dim", [](IndexIVFPQ& c, size_t v) { c.pq_dim_ = v; }},
      {"pq_bits", [](IndexIVFPQ& c, size_t v) { c.pq_bits_ = v; }},
  };
  for (const auto& f : fields) {
    // A fresh configuration per field keeps the oversized value of one round from causing the
    // refusal in the next.
    IndexIVFPQ pq(8, 2, 8);
    f.set(pq, kBeyond);
    EXPECT_EQ(write_failure(pq), std::string(f.field) + " 4294967304 is too large to store");
    f.set(pq, kLargest);
    EXPECT_EQ(write_failure(pq), "(written)") << f.field;
  }
  // The constructor accepts the oversized number, so the refusal happens at writing.
  IndexIVFSQ sq(8, kBeyond);
  EXPECT_EQ(write_failure(sq), "sq_bits 4294967304 is too large to store");
}

// The std::invalid_argument handler has to precede the one for its base class. Any other exception
// gets a prefix, so the right text thrown as the wrong type still fails the comparison.
std::string ReadFailure(const std::vector<uint8_t>& bytes) {
  try {
    (void)ReadIndexState(bytes);
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "(read)";
}

TEST(IndexStateFormatTest, MalformedBuffersAreRefusedWithTheirTexts) {
  const std::string invalid = "Could not deserialize index config: buffer is invalid";
  const std::vector<uint8_t> good = HandBuilt(RawState{});
  // The untouched buffer must read, otherwise the damaged copies below could be refused for a
  // reason unrelated to their damage.
  ASSERT_EQ(ReadFailure(good), "(read)");

  std::vector<uint8_t> root_outside = good;
  // The buffer starts with the root table's offset, 32 bits in little-endian order. These two
  // bytes raise it to at least 65520, far past the end of this small buffer.
  root_outside[0] = 0xF0;
  root_outside[1] = 0xFF;
  std::vector<uint8_t> root_zero = good;
  std::fill(root_zero.begin(), root_zero.begin() + 4, 0);
  std::vector<uint8_t> misaligned(good.size() + 1);
  // Every byte moves up by one, so the root offset is read 256 times too large: 16 would become
  // 4096.
  std::copy(good.begin(), good.end(), misaligned.begin() + 1);
  misaligned[0] = 0;

  RawState lower_type;
  lower_type.type = "ivfpq";
  RawState lower_metric;
  lower_metric.metric = "euclidean";
  RawState no_name;
  no_name.with_name = false;
  RawState zero_cols;
  zero_cols.coarse = {{2, 0, {1, 2}}};
  RawState ragged;
  // 10 values in 4 columns leave a remainder of 2, so no whole number of rows fits.
  ragged.pq = {{2, 4, std::vector<float>(10, 1.0f)}};
  RawState k_beyond_rows;
  k_beyond_rows.coarse = {{3, 2, {1, 2, 3, 4}}};
  RawState k_below_rows;
  // The first codebook is consistent and only the second is wrong, so the check has to go on past
  // the first entry of the list.
  k_below_rows.pq = {{2, 2, {1, 2, 3, 4}}, {1, 2, {1, 2, 3, 4}}};
  RawState negative_k;
  // k is a signed field, and with no values there are 0 rows, so -1 must be refused as a mismatch
  // and appear unchanged in the message.
  negative_k.coarse = {{-1, 2, {}}};

  // The truncated case loses exactly the type text, which was built first and so lies last: 4
  // bytes of length, "IVF" and its terminating zero make 8.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string failure;
  } cases[] = {
      {"empty", {}, "Could not deserialize index config: buffer is empty"},
      {"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), invalid},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 8), invalid},
      {"root offset outside", root_outside, invalid},
      {"root offset zero", root_zero, invalid},
      {"shifted by one byte", misaligned, invalid},
      {"no index name", HandBuilt(no_name), invalid},
      {"lower-case index type", HandBuilt(lower_type), "Unknown index type"},
      {"lower-case metric", HandBuilt(lower_metric), "Unknown distance metric"},
      {"codebook with 0 columns", HandBuilt(zero_cols), "Data size must be a multiple of the number of columns"},
      {"10 values in 4 columns", HandBuilt(ragged), "Data size must be a multiple of the number of columns"},
      {"k 3 over 2 rows", HandBuilt(k_beyond_rows),
       "Could not deserialize index config: a codebook of k = 3 holds 2 centroid rows"},
      {"k 1 over 2 rows", HandBuilt(k_below_rows),
       "Could not deserialize index config: a codebook of k = 1 holds 2 centroid rows"},
      {"k -1 over no rows", HandBuilt(negative_k),
       "Could not deserialize index config: a codebook of k = -1 holds 0 centroid rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFailure(c.bytes), c.failure) << c.label;
}

}  // namespace
}  // namespace zelvor
