/*
 * Turns the vectors of a trained index into the payload rows of a batch. PayloadFormOf picks the
 * form, and code forms are written into a new byte matrix viewed as wider integers, which reaches
 * the batch only after its encoder has returned.
 */
#include "index/payload_encoding.h"

#include <stdexcept>
#include <utility>

#include "core/logger.h"
#include "index/payload_layout.h"
#include "search/assign_codes.h"
#include "search/failures.h"

namespace zelvor {

namespace {

using zelvor_encrypted_index::ItemBatch;

Array2D<uint8_t> PQCodes(const Array2D<float>& vectors, const IndexConfig& config,
                         const std::vector<search::Codebook>& pq) {
  // Each codebook yields one 32-bit code, so 8 codebooks make rows of 32 bytes. PayloadWidth
  // counts pq_dim instead, so the number of codebooks has to equal pq_dim.
  Array2D<uint8_t> codes(vectors.rows, pq.size() * sizeof(uint32_t));
  const auto out = ViewAs<uint32_t>(codes.view());
  switch (config.metric) {
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      search::EncodePQ(vectors, pq, out);
      return codes;
    case DistanceMetric::Cosine:
      search::EncodePQCosine(vectors, pq, out);
      return codes;
  }
  search::FailUnsupportedMetric();
}

template <typename Code>
Array2D<uint8_t> SQCodes(const Array2D<float>& vectors, const search::ScalarQuantizer& sq) {
  Array2D<uint8_t> codes(vectors.rows, vectors.cols * sizeof(Code));
  search::EncodeSQ<Code>(vectors, sq, ViewAs<Code>(codes.view()));
  return codes;
}

}  // namespace

void EncodeTrainedPayload(Array2D<float>& vectors, const IndexConfig& config, const std::vector<search::Codebook>& pq,
                          const std::vector<search::ScalarQuantizer>& sq, ItemBatch& batch) {
  // The switch below calls sq.front(), which is undefined on an empty vector. Coming first, this
  // check also wins over an unsupported sq_bits.
  if (config.index_type == IndexType::IVFSQ && sq.empty()) {
    static constexpr const char* kNoSQ = "No SQ quantizers found. Please train the index first.";
    GetLogger().Log(LogLevel::ERROR, kNoSQ);
    throw std::runtime_error(kNoSQ);
  }
  switch (PayloadFormOf(config, true)) {
    case PayloadForm::kFloats:
      // Anything that needs the vectors, such as assigning them to centroids, has to run before
      // this move.
      batch.payload = std::move(vectors);
      return;
    case PayloadForm::kNothing:
      AllocatePayload(batch, vectors.rows, 0);
      return;
    case PayloadForm::kPQCodes:
      batch.payload = PQCodes(vectors, config, pq);
      return;
    case PayloadForm::kSQ8Codes:
      batch.payload = SQCodes<uint8_t>(vectors, sq.front());
      return;
    case PayloadForm::kSQ16Codes:
      batch.payload = SQCodes<uint16_t>(vectors, sq.front());
      return;
  }
}

}  // namespace zelvor
