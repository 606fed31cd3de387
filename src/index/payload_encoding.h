// The payload rows of a trained index: vectors turned into what the index type stores
// (see payload_layout.h).
#pragma once

#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "encrypted/item_batch.h"
#include "search/codebook.h"
#include "search/scalar_quantizer.h"

namespace zelvor {

// Sets batch.payload to the trained form of `vectors` (n x dimension): IVFFLAT moves the
// matrix in (the caller's matrix is left empty), IVF stores n rows of nothing, IVFPQ the codes
// of `pq` (one codebook per sub-space; Cosine codes by angle, the Euclidean metrics by
// distance), IVFSQ the codes of the first of `sq`.
// Failures, each logged at ERROR before it is thrown; the batch is then unchanged:
//   the failures of PayloadFormOf (payload_layout.h);
//   IVFSQ without a scalar quantizer: std::runtime_error
//     "No SQ quantizers found. Please train the index first.";
//   IVFPQ under a metric outside the three: std::runtime_error "Unsupported distance metric.";
//   the refusals of the encoders (mismatched dimensions), std::invalid_argument.
void EncodeTrainedPayload(Array2D<float>& vectors, const IndexConfig& config, const std::vector<search::Codebook>& pq,
                          const std::vector<search::ScalarQuantizer>& sq, zelvor_encrypted_index::ItemBatch& batch);

}  // namespace zelvor
