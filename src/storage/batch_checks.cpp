/*
 * Turns a batch's shape into either a silent return or a refusal, with the store's BatchPushTexts
 * choosing the thrown text and how much detail the log line adds.
 */
#include "storage/batch_checks.h"

#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

void CheckBatchCounts(size_t key_count, size_t value_count, const char* operation, const BatchPushTexts& texts) {
  // Tested before the counts are compared, since zero keys with zero values would otherwise match
  // and pass.
  if (key_count == 0) RefuseArgument(kNoKeysForInsertion);
  if (value_count == key_count) return;
  // No case has a break: each relies on RefuseArgument throwing, and the call after the switch
  // covers a value outside the enumerators.
  switch (texts.count_detail) {
    case CountDetail::None: RefuseArgument(texts.count_mismatch);
    case CountDetail::KeysAndBatchSize:
      RefuseArgument("Mismatch between number of keys (" + std::to_string(key_count) + ") and batch size (" +
                         std::to_string(value_count) + ")",
                     texts.count_mismatch);
    case CountDetail::Operation: RefuseArgument(std::string(texts.count_mismatch) + " in " + operation, texts.count_mismatch);
  }
  RefuseArgument(texts.count_mismatch);
}

void CheckRowBatch(size_t key_count, const zelvor::Array2D<unsigned char>& rows, size_t value_size,
                   const char* operation, const BatchPushTexts& texts) {
  CheckBatchCounts(key_count, rows.rows, operation, texts);
  if (!texts.check_row_width || rows.cols == value_size) return;
  // Both figures are byte totals for the whole batch: 3 keys with rows 10 wide and a value size of
  // 16 give 30 and 48.
  const std::string data = std::to_string(rows.rows * rows.cols);
  const std::string expected = std::to_string(key_count * value_size);
  switch (texts.width_detail) {
    case WidthDetail::None: RefuseArgument(kRowWidthMismatch);
    case WidthDetail::SizesInParentheses:
      RefuseArgument("Amount of data (" + data + ") must be divisible by the size of each value (" + expected + ")",
                     kRowWidthMismatch);
    case WidthDetail::Sizes:
      RefuseArgument("Amount of data " + data + " must be divisible by the size of each value " + expected,
                     kRowWidthMismatch);
  }
  RefuseArgument(kRowWidthMismatch);
}

}  // namespace zelvor_encrypted_index::internal::backing_store
