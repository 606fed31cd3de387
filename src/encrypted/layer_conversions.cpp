/*
 * Hands out per-centroid positions and turns strings, byte rows and field lists into the hashes,
 * byte vectors and bit mask the encrypted layer works with; the only state touched is the caller's
 * counter vector.
 */
#include "encrypted/layer_conversions.h"

#include <span>
#include <stdexcept>

#include "encrypted/sha3.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

std::vector<uint32_t> CountCentroids(const std::vector<uint32_t>& ids, std::vector<uint32_t>& counters) {
  std::vector<uint32_t> positions;
  positions.reserve(ids.size());
  // With counters {5, 0}, ids {0, 0, 1} give positions 5, 6, 0 and leave counters {7, 1}. If at()
  // throws midway, increments already made stay in the caller's counters.
  for (uint32_t id : ids) positions.push_back(counters.at(id)++);
  return positions;
}

std::vector<uint64_t> HashMetadataFields(const std::vector<std::string>& fields) {
  std::vector<uint64_t> hashes(fields.size());
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    // Each iteration writes only its own presized slot, so the threads need no lock.
    hashes[i] = cryptography::cpu::SHA3Variable64(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(field.data()), field.size()));
  }
  return hashes;
}

std::vector<std::vector<uint8_t>> ConvertMetadataToByteVectors(const std::vector<std::string>& texts) {
  std::vector<std::vector<uint8_t>> bytes;
  bytes.reserve(texts.size());
  for (const std::string& text : texts) bytes.emplace_back(text.begin(), text.end());
  return bytes;
}

std::vector<std::vector<uint8_t>> ConvertArray2DToVectorOfVectors(const zelvor::Array2D<uint8_t>& rows) {
  std::vector<std::vector<uint8_t>> vectors;
  vectors.reserve(rows.rows);
  for (uint64_t r = 0; r < rows.rows; ++r) vectors.emplace_back(rows.row(r), rows.row(r) + rows.cols);
  return vectors;
}

uint32_t EnumArrayToItemField(const std::vector<zelvor::ItemFields>& fields) {
  if (fields.empty()) return 15;
  uint32_t mask = 1;
  // {Vector, Contents} gives 1 | 8 | 4 = 13; a repeated field changes nothing. RetrieveItems tests
  // these same bit values through its own constants, so both must change together.
  for (zelvor::ItemFields field : fields) {
    switch (field) {
      case zelvor::ItemFields::Vector: mask |= 8; break;
      case zelvor::ItemFields::Metadata: mask |= 2; break;
      case zelvor::ItemFields::Contents: mask |= 4; break;
      default: break;
    }
  }
  return mask;
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
