/*
 * Turns an index's configuration, quantizers, training flag and version into one FlatBuffers
 * buffer and back. Writing goes through SerializeIndexStateFields, which builds the leaves first
 * and the root table last. Reading starts in VerifiedIndexState, which checks the bytes before any
 * field is touched; ReadIndexState then copies the name, configuration and quantizers out into
 * values that no longer depend on the buffer. SyncStoredIndexState uses the verified view directly
 * to compare flags and versions without loading the codebooks. Malformed input is reported as
 * std::invalid_argument.
 */
#include "index/index_state_format.h"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelvor {
namespace {

constexpr const char* kBufferEmpty = "Could not deserialize index config: buffer is empty";
constexpr const char* kBufferInvalid = "Could not deserialize index config: buffer is invalid";

// The position in each table is the numeric enum value: the writer indexes by it and the reader
// casts the position back. The text is what gets stored, so respelling an entry makes states
// already written with it unreadable, and reordering needs the enum to change too.
constexpr const char* kIndexTypeNames[] = {"IVF", "IVFPQ", "IVFFLAT", "IVFSQ"};
constexpr const char* kMetricNames[] = {"Cosine", "Euclidean", "SquaredEuclidean"};

const char* IndexTypeText(IndexType type) {
  const auto code = static_cast<int32_t>(type);
  // The bound keeps the lookup inside the four names, so a new index type needs a name, a higher
  // bound and a case in IndexConfigFromTable.
  if (code < 0 || code > 3) throw std::invalid_argument("Unknown index type");
  return kIndexTypeNames[code];
}

const char* MetricText(DistanceMetric metric) {
  const auto code = static_cast<int32_t>(metric);
  if (code < 0 || code > 2) throw std::invalid_argument("Unknown distance metric");
  return kMetricNames[code];
}

// `value` as the 32-bit field that stores it; a larger one would be read back as another number.
uint32_t StoredNumber(size_t value, const char* field) {
  // Without the check, 4294967296 would be cast to 0 and stored as a plausible value.
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(std::string(field) + " " + std::to_string(value) + " is too large to store");
  }
  return static_cast<uint32_t>(value);
}

// The position of `text` in `names` (exact, whole-text match), or -1.
template <size_t N>
int32_t TextCode(const flatbuffers::String* text, const char* const (&names)[N]) {
  if (text == nullptr) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (text->string_view() == names[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

using CodebookOffsets = std::vector<flatbuffers::Offset<stored::CodebookTable>>;

// Each codebook's values are written before its table because FlatBuffers does not allow a vector
// to be started inside an open table. Only k, the column count and the flat values are stored; the
// row count is recovered on reading.
CodebookOffsets BuildCodebooks(flatbuffers::FlatBufferBuilder& fbb, const std::vector<search::Codebook>& codebooks) {
  CodebookOffsets offsets;
  for (const auto& codebook : codebooks) {
    const Array2D<float>& m = codebook.centroids;
    // A matrix without data is written as a zero-length vector, whatever its rows and cols say.
    const auto data = fbb.CreateVector(m.data, m.data == nullptr ? 0 : m.rows * m.cols);
    offsets.push_back(stored::CreateCodebookTable(fbb, codebook.k, static_cast<uint32_t>(m.cols), data));
  }
  return offsets;
}

std::vector<search::Codebook> ReadCodebooks(
    const flatbuffers::Vector<flatbuffers::Offset<stored::CodebookTable>>* tables) {
  std::vector<search::Codebook> codebooks;
  if (tables == nullptr) return codebooks;
  for (const stored::CodebookTable* table : *tables) {
    std::vector<float> values;
    if (table->data() != nullptr) values.assign(table->data()->begin(), table->data()->end());
    // Rows follow from the number of values and the width: 12 values at cols 3 make 4 rows, which
    // the check below accepts only for k = 4.
    Array2D<float> centroids(values, table->cols());
    // Every reader of a codebook takes k as its number of centroid rows; a k beyond them
    // would read past the values.
    if (table->k() < 0 || centroids.rows != static_cast<uint64_t>(table->k())) {
      throw std::invalid_argument("Could not deserialize index config: a codebook of k = " +
                                  std::to_string(table->k()) + " holds " + std::to_string(centroids.rows) +
                                  " centroid rows");
    }
    codebooks.push_back({table->k(), std::move(centroids)});
  }
  return codebooks;
}

std::vector<float> ReadFloats(const flatbuffers::Vector<float>* values) {
  if (values == nullptr) return {};
  return {values->begin(), values->end()};
}

}  // namespace

std::vector<uint8_t> SerializeIndexStateFields(const IndexStateFields& fields) {
  const IndexConfig& config = fields.config;
  const char* index_type = IndexTypeText(config.index_type);
  const char* metric = MetricText(config.metric);

  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto type_text = fbb.CreateString(index_type);
  const auto metric_text = fbb.CreateString(metric);
  // A zero offset leaves the field out of the table, so it reads back as null.
  const auto model_text = config.embedding_model ? fbb.CreateString(*config.embedding_model)
                                                 : flatbuffers::Offset<flatbuffers::String>();
  // The numbers are neighbouring arguments of one type, so swapping two would compile and silently
  // store the wrong configuration.
  const auto config_table = stored::CreateIndexConfigTable(
      fbb, type_text, StoredNumber(config.dimension, "dimension"), metric_text,
      StoredNumber(config.n_lists(), "n_lists"), StoredNumber(config.pq_dim(), "pq_dim"),
      StoredNumber(config.pq_bits(), "pq_bits"), StoredNumber(config.sq_bits(), "sq_bits"), model_text);

  const QuantizerSet& set = fields.quantizers;
  const CodebookOffsets coarse = BuildCodebooks(fbb, set.coarse);
  const CodebookOffsets pq = BuildCodebooks(fbb, set.pq);
  std::vector<flatbuffers::Offset<stored::ScalarQuantizerTable>> sq;
  for (const auto& quantizer : set.sq) {
    const auto minimum = fbb.CreateVector(quantizer.minimum);
    const auto scale = fbb.CreateVector(quantizer.scale);
    sq.push_back(stored::CreateScalarQuantizerTable(fbb, quantizer.bits,
                                                    static_cast<uint32_t>(quantizer.minimum.size()), minimum, scale));
  }
  const auto coarse_vector = fbb.CreateVector(coarse);
  const auto pq_vector = fbb.CreateVector(pq);
  const auto sq_vector = fbb.CreateVector(sq);
  const auto quantizers = stored::CreateQuantizersTable(fbb, coarse_vector, pq_vector, sq_vector);
  const auto name = fbb.CreateString(fields.index_name);
  fbb.Finish(stored::CreateIndexState(fbb, name, config_table, quantizers, fields.is_trained,
                                      fields.quantizer_version));
  // The bytes are copied out because the builder frees its buffer when it goes out of scope.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// The returned reference points into `bytes`, so the vector must outlive it and stay unmodified.
const stored::IndexState& VerifiedIndexState(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) throw std::invalid_argument(kBufferEmpty);
  // This must come before ReadScalar, which reads four bytes without checking the length.
  if (bytes.size() < 12) throw std::invalid_argument(kBufferInvalid);
  const auto root_offset = flatbuffers::ReadScalar<flatbuffers::uoffset_t>(bytes.data());
  if (root_offset == 0 || root_offset >= bytes.size()) throw std::invalid_argument(kBufferInvalid);
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  // Each codebook and each scalar quantizer is a table of its own and counts towards this limit; a
  // state exceeding it is rejected as invalid.
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), options);
  // The null identifier matches the writer, whose Finish call stores none.
  if (!verifier.VerifyBuffer<stored::IndexState>(nullptr)) throw std::invalid_argument(kBufferInvalid);
  const stored::IndexState* state = stored::GetIndexState(bytes.data());
  // The writer always stores these; a buffer without them did not come from this system.
  const stored::IndexConfigTable* config = state->config();
  if (state->index_name() == nullptr || config == nullptr || config->index_type() == nullptr ||
      config->metric() == nullptr) {
    throw std::invalid_argument(kBufferInvalid);
  }
  return *state;
}

std::unique_ptr<IndexConfig> IndexConfigFromTable(const stored::IndexConfigTable& table) {
  const int32_t type = TextCode(table.index_type(), kIndexTypeNames);
  if (type < 0) throw std::invalid_argument("Unknown index type");
  const int32_t metric_code = TextCode(table.metric(), kMetricNames);
  if (metric_code < 0) throw std::invalid_argument("Unknown distance metric");
  const auto metric = static_cast<DistanceMetric>(metric_code);

  std::unique_ptr<IndexConfig> config;
  // TextCode has already limited `type` to 0 through 3, one value for each case.
  switch (static_cast<IndexType>(type)) {
    case IndexType::IVF:
      config = std::make_unique<IndexIVF>(table.dimension(), metric);
      break;
    case IndexType::IVFPQ:
      config = std::make_unique<IndexIVFPQ>(table.dimension(), table.pq_dim(), table.pq_bits(), metric);
      break;
    case IndexType::IVFFLAT:
      config = std::make_unique<IndexIVFFlat>(table.dimension(), metric);
      break;
    case IndexType::IVFSQ:
      config = std::make_unique<IndexIVFSQ>(table.dimension(), table.sq_bits(), metric);
      break;
  }
  // A model that was never set comes back as an empty string rather than as no value;
  // SameConfiguration treats the two alike.
  config->embedding_model = table.embedding_model() ? table.embedding_model()->str() : std::string();
  // No constructor above takes the list count, so it is set afterwards for every type.
  config->set_n_lists(table.n_lists());
  return config;
}

// An absent table or list gives an empty set or list rather than an error.
QuantizerSet QuantizersFromTable(const stored::QuantizersTable* table) {
  QuantizerSet set;
  if (table == nullptr) return set;
  set.coarse = ReadCodebooks(table->coarse());
  set.pq = ReadCodebooks(table->pq());
  if (table->sq() != nullptr) {
    for (const stored::ScalarQuantizerTable* quantizer : *table->sq()) {
      set.sq.push_back({quantizer->bits(), ReadFloats(quantizer->min()), ReadFloats(quantizer->scale())});
    }
  }
  return set;
}

// The result is assembled in a local, so a failure in any part throws before DeserializeIndexState
// has replaced anything in the index object.
StoredIndexState ReadIndexState(const std::vector<uint8_t>& bytes) {
  const stored::IndexState& state = VerifiedIndexState(bytes);
  StoredIndexState read;
  read.index_name = state.index_name()->str();
  read.config = IndexConfigFromTable(*state.config());
  read.quantizers = QuantizersFromTable(state.quantizers());
  read.is_trained = state.is_trained();
  read.quantizer_version = state.quantizer_version();
  return read;
}

}  // namespace zelvor
