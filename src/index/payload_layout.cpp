/*
 * Maps an index type and training state to a payload form, and a form to its bytes per item.
 * Unsupported types and bit widths are refused while the form is chosen, so code that switches on
 * a form need not check them again.
 */
#include "index/payload_layout.h"

#include <stdexcept>
#include <string>

#include "core/logger.h"

namespace zelvor {

namespace {

[[noreturn]] void FailUnsupportedSqBits(size_t bits) {
  GetLogger().Log(LogLevel::ERROR, "Unsupported sq_bits value: " + std::to_string(bits));
  throw std::invalid_argument("Unsupported sq_bits value. Only 8 or 16 are supported.");
}

}  // namespace

std::string DimensionTooLargeMessage(size_t dimension) {
  return "Dimension " + std::to_string(dimension) + " is too large: the largest is " + std::to_string(kMaxDimension) +
         ".";
}

PayloadForm PayloadFormOf(const IndexConfig& config, bool trained) {
  switch (config.index_type) {
    case IndexType::IVF:
      return trained ? PayloadForm::kNothing : PayloadForm::kFloats;
    case IndexType::IVFFLAT:
      return PayloadForm::kFloats;
    case IndexType::IVFPQ:
      return trained ? PayloadForm::kPQCodes : PayloadForm::kFloats;
    case IndexType::IVFSQ:
      // sq_bits is looked at only once the index is trained, so an untrained index with an
      // unsupported width still gets floats.
      if (!trained) return PayloadForm::kFloats;
      if (config.sq_bits() == 8) return PayloadForm::kSQ8Codes;
      if (config.sq_bits() == 16) return PayloadForm::kSQ16Codes;
      FailUnsupportedSqBits(config.sq_bits());
  }
  // Reached only when index_type holds a value that is none of the four enumerators.
  static constexpr const char* kUnsupportedType = "Unsupported index type for quantization.";
  GetLogger().Log(LogLevel::ERROR, kUnsupportedType);
  throw std::invalid_argument(kUnsupportedType);
}

// At dimension 128 the floats take 512 bytes, 8-bit codes 128 and 16-bit codes 256; with pq_dim 8
// the PQ codes take 32 bytes whatever the dimension.
size_t PayloadWidth(PayloadForm form, const IndexConfig& config) {
  switch (form) {
    case PayloadForm::kFloats:
      return config.dimension * sizeof(float);
    case PayloadForm::kNothing:
      return 0;
    case PayloadForm::kPQCodes:
      return config.pq_dim() * sizeof(uint32_t);
    case PayloadForm::kSQ8Codes:
      return config.dimension;
    case PayloadForm::kSQ16Codes:
      return config.dimension * sizeof(uint16_t);
  }
  return 0;
}

void AllocatePayload(zelvor_encrypted_index::ItemBatch& batch, size_t rows, size_t cols) {
  batch.payload = Array2D<uint8_t>(rows, cols);
}

}  // namespace zelvor
