#include "encrypted/result_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

using Matrix = zelvor::Array2D<uint8_t>;

Matrix Filled(size_t rows, size_t cols, uint8_t value) {
  Matrix matrix = ResultRows(rows, cols, Matrix());
  std::memset(matrix.data, value, rows * cols);
  return matrix;
}

TEST(ResultRowsTest, ASolelyHeldBlockIsReusedAndItsUnusedPlaintextWiped) {
  Matrix previous = Filled(6, 8, 0xab);
  const uint8_t* block = previous.data;
  Matrix smaller = ResultRows(2, 8, std::move(previous));
  ASSERT_EQ(smaller.data, block);
  EXPECT_EQ(smaller.rows, 2u);
  EXPECT_EQ(smaller.cols, 8u);
  EXPECT_EQ(std::vector<uint8_t>(block + 16, block + 48), std::vector<uint8_t>(32, 0));
  // Growing back within the block reuses it as well.
  EXPECT_EQ(ResultRows(6, 8, std::move(smaller)).data, block);
}

// Whether `previous` was released (true) or became the new result's block (false).
bool Released(Matrix previous, size_t rows, size_t cols) {
  const std::weak_ptr<void> watch = previous.owner;
  const Matrix made = ResultRows(rows, cols, std::move(previous));
  EXPECT_EQ(made.rows, rows);
  EXPECT_EQ(made.cols, cols);
  return watch.expired();
}

TEST(ResultRowsTest, BlocksHeldElsewhereMadeElsewhereOrMuchLargerAreNotReused) {
  Matrix previous = Filled(4, 8, 0x5c);
  const Matrix copy = previous;  // a second holder, e.g. a caller's window
  const Matrix fresh = ResultRows(4, 8, std::move(previous));
  EXPECT_NE(fresh.data, copy.data);
  EXPECT_EQ(std::vector<uint8_t>(copy.data, copy.data + 32), std::vector<uint8_t>(32, 0x5c));

  // Storage a caller lent the result, kept alive by the caller alone.
  std::vector<uint8_t> theirs(32, 0x11);
  Matrix lent(4, 8, theirs.data(), std::shared_ptr<void>(theirs.data(), [](void*) {}));
  EXPECT_NE(ResultRows(4, 8, std::move(lent)).data, theirs.data());
  EXPECT_TRUE(Released(Matrix(4, 8), 4, 8));  // zero-filled storage of its own

  EXPECT_FALSE(Released(Filled(4, 8, 1), 4, 8));
  EXPECT_TRUE(Released(Filled(100000, 8, 1), 1, 8));  // would keep 800 kB for 8 bytes
  EXPECT_TRUE(Released(Filled(4, 8, 1), 40, 8));

  const Matrix none = ResultRows(0, 8, Matrix());
  EXPECT_EQ(none.rows, 0u);
  EXPECT_NE(none.data, nullptr);
}

// A row count whose bytes do not fit a size_t must not wrap to a small block that the
// retrieval would then write past, whether the block is fresh or a previous one.
TEST(ResultRowsTest, RowsWhoseBytesOverflowAreRefused) {
  constexpr size_t kHalf = (SIZE_MAX >> 1) + 1;
  for (const auto& [rows, cols] :
       {std::pair{kHalf, size_t{2}}, std::pair{size_t{3}, kHalf}, std::pair{kHalf + 1, size_t{2}}}) {
    EXPECT_THROW((void)ResultRows(rows, cols, Matrix()), std::bad_alloc) << rows << " x " << cols;
    EXPECT_THROW((void)ResultRows(rows, cols, Filled(4, 8, 1)), std::bad_alloc) << rows << " x " << cols;
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index
