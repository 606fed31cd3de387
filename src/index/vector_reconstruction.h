// Stored payload rows turned back into vectors a caller can use (what Get returns).
#pragma once

#include <cstdint>
#include <vector>

#include "core/index_config.h"
#include "index/payload_layout.h"
#include "search/codebook.h"
#include "search/scalar_quantizer.h"

namespace zelvor {

// The vector one stored payload row of `form` stands for:
//   floats                the stored values;
//   nothing (trained IVF) an empty vector;
//   PQ codes              the centroid of each code in its sub-space's codebook, concatenated;
//   SQ codes              the values the codes stand for under the first of `sq`.
// An empty row (an item read without its vector) gives an empty vector. A row whose width is
// not the form's (PayloadWidth), a PQ code outside its codebook, or codes without their
// quantizer log at ERROR and throw std::runtime_error: code bits are never handed out as
// values.
[[nodiscard]] std::vector<float> ReconstructVector(const std::vector<uint8_t>& payload, PayloadForm form,
                                                   const IndexConfig& config, const std::vector<search::Codebook>& pq,
                                                   const std::vector<search::ScalarQuantizer>& sq);

}  // namespace zelvor
