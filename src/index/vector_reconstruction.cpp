/*
 * Turns one stored payload row back into floats. ReconstructVector settles the empty row and the
 * width first, then hands the bytes to the decoder of the payload's form, so the helpers below see
 * rows of the expected length. Each helper copies the bytes into typed elements before it looks
 * anything up. Refusals go through one function that logs and throws, and no state is kept between
 * calls.
 */
#include "index/vector_reconstruction.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/array2d.h"
#include "core/logger.h"

namespace zelvor {

namespace {

[[noreturn]] void FailReconstruction(const std::string& message) {
  GetLogger().Log(LogLevel::ERROR, message);
  throw std::runtime_error(message);
}

// Copies instead of casting the pointer, because a byte buffer promises no alignment for Element.
// The division drops trailing bytes: 10 bytes read as float would give 2 elements.
template <typename Element>
std::vector<Element> CopyElements(const std::vector<uint8_t>& payload) {
  std::vector<Element> elements(payload.size() / sizeof(Element));
  if (!elements.empty()) std::memcpy(elements.data(), payload.data(), elements.size() * sizeof(Element));
  return elements;
}

std::vector<float> PQReconstruction(const std::vector<uint8_t>& payload, const std::vector<search::Codebook>& pq) {
  const std::vector<uint32_t> codes = CopyElements<uint32_t>(payload);
  // Each sub-space has one 32-bit code, so 16 bytes need exactly 4 codebooks; with fewer codes the
  // loop would read past their end.
  if (codes.size() != pq.size()) {
    FailReconstruction("Stored PQ codes cover " + std::to_string(codes.size()) + " sub-spaces, the index has " +
                       std::to_string(pq.size()) + " codebooks");
  }
  std::vector<float> vector;
  for (size_t s = 0; s < pq.size(); ++s) {
    const search::Codebook& codebook = pq[s];
    if (codes[s] >= codebook.centroids.rows) {
      FailReconstruction("Stored PQ code " + std::to_string(codes[s]) + " of sub-space " + std::to_string(s) +
                         " is outside its codebook of " + std::to_string(codebook.centroids.rows) + " codewords");
    }
    const float* centroid = codebook.centroids.row(codes[s]);
    // The result grows by each codebook's own column count: 4 codebooks of 8 columns give 32
    // floats.
    vector.insert(vector.end(), centroid, centroid + codebook.centroids.cols);
  }
  return vector;
}

template <typename Code>
std::vector<float> SQReconstruction(const std::vector<uint8_t>& payload, const std::vector<search::ScalarQuantizer>& sq) {
  if (sq.empty()) FailReconstruction("Stored SQ codes cannot be decoded: the index has no scalar quantizer");
  const std::vector<Code> codes = CopyElements<Code>(payload);
  const Array2DView<const Code> row{codes.data(), 1, codes.size()};
  const Array2D<float> values = search::DecodeSQ<Code>(row, sq.front());
  return std::vector<float>(values.data, values.data + values.cols);
}

}  // namespace

std::vector<float> ReconstructVector(const std::vector<uint8_t>& payload, PayloadForm form, const IndexConfig& config,
                                     const std::vector<search::Codebook>& pq,
                                     const std::vector<search::ScalarQuantizer>& sq) {
  // Must precede the width check, which would refuse an empty row wherever the form's width is
  // above 0.
  if (payload.empty()) return {};
  const size_t width = PayloadWidth(form, config);
  if (payload.size() != width) {
    FailReconstruction("Stored payload of " + std::to_string(payload.size()) +
                       " bytes does not match the index's payload of " + std::to_string(width) + " bytes");
  }
  switch (form) {
    case PayloadForm::kFloats:
      return CopyElements<float>(payload);
    case PayloadForm::kNothing:
      return {};
    case PayloadForm::kPQCodes:
      return PQReconstruction(payload, pq);
    case PayloadForm::kSQ8Codes:
      return SQReconstruction<uint8_t>(payload, sq);
    case PayloadForm::kSQ16Codes:
      return SQReconstruction<uint16_t>(payload, sq);
  }
  return {};
}

}  // namespace zelvor
