/*
 * Overwrites clear quantizer values with zeros in place, either on request through Wipe or when a
 * QuantizerScope ends.
 */
#include "index/quantizer_set.h"

#include <algorithm>

namespace zelvor {
namespace {

void ZeroCentroids(std::vector<search::Codebook>& codebooks) {
  for (auto& codebook : codebooks) {
    Array2D<float>& m = codebook.centroids;
    if (m.data != nullptr) std::fill_n(m.data, m.rows * m.cols, 0.0f);
  }
}

}  // namespace

void QuantizerSet::Wipe() {
  ZeroCentroids(coarse);
  ZeroCentroids(pq);
  for (auto& quantizer : sq) {
    std::fill(quantizer.minimum.begin(), quantizer.minimum.end(), 0.0f);
    std::fill(quantizer.scale.begin(), quantizer.scale.end(), 0.0f);
  }
  // The scalar quantizers were copied out of the image, which still holds their values.
  if (backing.data != nullptr) std::fill_n(backing.data, backing.size(), uint8_t{0});
}

QuantizerScope::~QuantizerScope() {
  // A null in_use_ marks a moved-from scope, a null *in_use_ an owner that holds no set; the first
  // must be tested before it is dereferenced.
  if (in_use_ != nullptr && *in_use_) (*in_use_)->Wipe();
  if (reduced_ != nullptr && *reduced_) {
    (*reduced_)->Wipe();
    reduced_->reset();
  }
}

}  // namespace zelvor
