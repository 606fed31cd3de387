// The argument checks of batch pushes, shared by every store. Each store keeps its own
// wording of a refusal (callers and the contract tests compare the texts exactly), so the
// checks take the store's texts instead of each store repeating the check-log-refuse steps.
#pragma once

#include <cstddef>

#include "core/array2d.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {

// What the ERROR line of a count refusal says besides the thrown text.
enum class CountDetail {
  None,              // the thrown text alone
  KeysAndBatchSize,  // "Mismatch between number of keys (<keys>) and batch size (<rows>)"
  Operation,         // the thrown text + " in " + the operation's name
};

// What the ERROR line of a row-width refusal says besides the thrown text.
enum class WidthDetail {
  None,                // the thrown text alone
  SizesInParentheses,  // "Amount of data (<bytes>) must be divisible by the size of each value (<bytes>)"
  Sizes,               // the same without the parentheses
};

// How one store words its refusals of one kind of batch push.
struct BatchPushTexts {
  const char* count_mismatch = kKeyCountMismatch;  // thrown when the row or value count is not the key count
  CountDetail count_detail = CountDetail::None;
  bool check_row_width = true;  // fixed-row pushes only: refuse rows other than the value size wide
  WidthDetail width_detail = WidthDetail::None;
};

// Refuses (ERROR line, then std::invalid_argument) an empty key list with
// kNoKeysForInsertion and a value count other than the key count with the store's text.
void CheckBatchCounts(size_t key_count, size_t value_count, const char* operation, const BatchPushTexts& texts);

// CheckBatchCounts on the row count, then, when the store checks widths, refuses rows other
// than `value_size` bytes wide with kRowWidthMismatch.
void CheckRowBatch(size_t key_count, const zelvor::Array2D<unsigned char>& rows, size_t value_size,
                   const char* operation, const BatchPushTexts& texts);

}  // namespace zelvor_encrypted_index::internal::backing_store
