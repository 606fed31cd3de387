// QuantizerSet: the trained quantizers of one index, in clear, for the length of one
// operation.
//
// An index keeps its quantizers encrypted (in the stored index state and in the process-wide
// quantizer cache) and decrypts them into a QuantizerSet when an operation starts. The clear
// values must not outlive the operation: QuantizerScope wipes them on every way out.
//
// Thread rules: a set belongs to one EncryptedIndex and is never shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/array2d.h"
#include "search/codebook.h"
#include "search/scalar_quantizer.h"

namespace zelvor {

struct QuantizerSet {
  // Empty while untrained; once trained one codebook of n_lists centroids over the whole vector.
  std::vector<search::Codebook> coarse;
  // One codebook per sub-space for IVFPQ; empty otherwise.
  std::vector<search::Codebook> pq;
  // IVFSQ's scalar quantizer (the first entry is the one used); empty otherwise.
  std::vector<search::ScalarQuantizer> sq;
  // The decrypted cache image this set was parsed from, when it came from the cache: the
  // centroid matrices of `coarse` and `pq` are windows into it. Empty otherwise.
  Array2D<uint8_t> backing;

  // Zeroes every centroid value, every minimum and scale value and the whole backing image.
  // Sizes, k and bit widths stay; nothing is freed.
  void Wipe();
  // True when no list holds anything (an untrained index's set).
  [[nodiscard]] bool empty() const { return coarse.empty() && pq.empty() && sq.empty(); }
};

// Keeps the clear quantizers of one operation for as long as it lives: on destruction it
// wipes the set in use (whatever set the pointer holds by then) and wipes and releases the
// reduced set made by pre-filtering. Movable, so an operation can receive it from the step
// that decrypted the quantizers; a moved-from scope does nothing.
class QuantizerScope {
 public:
  QuantizerScope(std::unique_ptr<QuantizerSet>& in_use, std::unique_ptr<QuantizerSet>& reduced)
      : in_use_(&in_use), reduced_(&reduced) {}
  QuantizerScope(QuantizerScope&& other) noexcept : in_use_(other.in_use_), reduced_(other.reduced_) {
    other.in_use_ = nullptr;
    other.reduced_ = nullptr;
  }
  QuantizerScope(const QuantizerScope&) = delete;
  QuantizerScope& operator=(const QuantizerScope&) = delete;
  QuantizerScope& operator=(QuantizerScope&&) = delete;
  ~QuantizerScope();

 private:
  std::unique_ptr<QuantizerSet>* in_use_;
  std::unique_ptr<QuantizerSet>* reduced_;
};

}  // namespace zelvor
