/*
 * Checks a matrix type whose `data` pointer and shape sit beside a reference-counted `owner`, so
 * copies and windows can share one block. The cases move from construction and size checks,
 * through sharing, moving and reallocating storage, to reading byte rows as wider elements.
 * Pointer comparisons and `owner` counts show whether an operation shared, moved or copied the
 * block. Each test builds its own matrices, so the tests can run in any order.
 */
#include "core/array2d.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace zelvor {
namespace {

// Null also passes, since 0 % 64 is 0, so a pointer that may be null needs its own check first.
bool IsAligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

TEST(Array2DTest, ConstructsFromValuesRowByRow) {
  std::vector<float> values(12);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  Array2D<float> m(values, 4);
  ASSERT_EQ(m.rows, 3u);
  ASSERT_EQ(m.cols, 4u);
  EXPECT_TRUE(IsAligned64(m.data));
  // Row 2, column 1 is element 2 * 4 + 1 = 9, and each element holds its own index.
  EXPECT_EQ(m.row(2)[1], 9.0f);
  EXPECT_EQ(m.data[11], 11.0f);
}

TEST(Array2DTest, RejectsValueCountsThatAreNotAMultipleOfCols) {
  // 12 values leave a remainder of 2 with 5 columns. Zero columns must be refused before any
  // remainder is taken, because integer division by zero is undefined, even when there are no
  // values.
  const std::vector<std::pair<size_t, uint64_t>> cases = {{12, 5}, {0, 0}, {3, 0}};
  for (const auto& [count, cols] : cases) {
    try {
      Array2D<float> m(std::vector<float>(count), cols);
      FAIL() << count << " values, cols " << cols;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
    }
  }
}

TEST(Array2DTest, EmptyVectorGivesZeroRowMatrixWithColumns) {
  Array2D<uint32_t> m(std::vector<uint32_t>{}, 4);
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 4u);
  EXPECT_NE(m.data, nullptr);  // zero-element AllocateOwned still succeeds
}

TEST(Array2DTest, ShapeConstructorZeroFillsOrAllocatesNothing) {
  Array2D<uint8_t> none(0, 7);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 7u);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_FALSE(none.owner);

  Array2D<float> zeros(2, 3);
  ASSERT_NE(zeros.data, nullptr);
  EXPECT_TRUE(IsAligned64(zeros.data));
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(zeros.data[i], 0.0f);
}

TEST(Array2DTest, SizeOverflowThrowsBadAlloc) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // The element count itself overflows: (2^64 - 1) * 2 does not fit in 64 bits.
  EXPECT_THROW(Array2D<float>(huge, 2), std::bad_alloc);
  // 2^62 elements fit, but at 4 bytes each they need 2^64 bytes, which would wrap to 0 and look
  // like a tiny request.
  EXPECT_THROW(Array2D<float>(huge / 4 + 1, 1), std::bad_alloc);  // bytes overflow
  Array2D<uint8_t> m;
  EXPECT_THROW(m.AllocateOwned(huge - 10), std::bad_alloc);  // round-up to 64 overflows
}

TEST(Array2DTest, WindowsShareWritesAndKeepTheBlockAlive) {
  Array2D<float> window_a;
  Array2D<float> window_b;
  {
    Array2D<float> block(4, 16);
    window_a = Array2D<float>(2, 16, block.data, block.owner);
    // 32 floats are two rows of 16, so this window starts at row 2 of the block, and block element
    // 33 is its element 1.
    window_b = Array2D<float>(2, 16, block.data + 32, block.owner);
    EXPECT_EQ(block.owner.use_count(), 3);
    block.data[33] = 5.0f;
  }
  EXPECT_EQ(window_b.data[1], 5.0f);
  window_a.data[0] = 7.0f;  // block still alive: ASan would flag a use after free
  EXPECT_EQ(window_a.owner.use_count(), 2);
}

TEST(Array2DTest, CopyIsShallowAndCloneIsDeep) {
  Array2D<float> original(std::vector<float>{1, 2, 3, 4}, 2);
  Array2D<float> copy = original;
  Array2D<float> clone = original.Clone();
  original.data[0] = 9.0f;
  EXPECT_EQ(copy.data[0], 9.0f);
  EXPECT_EQ(clone.data[0], 1.0f);
  EXPECT_EQ(clone.rows, 2u);
  EXPECT_NE(clone.owner, original.owner);
}

TEST(Array2DTest, MoveLeavesSourceEmpty) {
  Array2D<float> source(3, 5);
  float* data = source.data;
  Array2D<float> target(std::move(source));
  EXPECT_EQ(target.data, data);
  EXPECT_EQ(target.rows, 3u);
  EXPECT_EQ(source.rows, 0u);
  EXPECT_EQ(source.cols, 0u);
  EXPECT_EQ(source.data, nullptr);
  EXPECT_FALSE(source.owner);

  Array2D<float> assigned;
  assigned = std::move(target);
  EXPECT_EQ(assigned.data, data);
  EXPECT_EQ(target.data, nullptr);
  EXPECT_FALSE(target.owner);
}

TEST(Array2DTest, AllocateOwnedReleasesOldStorageAndKeepsShape) {
  Array2D<float> m(2, 8);
  // A weak pointer watches the block without adding to its count; a shared one would keep it alive
  // and `expired()` could not become true.
  std::weak_ptr<void> old = m.owner;
  m.AllocateOwned(16);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 8u);
  EXPECT_TRUE(IsAligned64(m.data));

  // A shared block survives while another sharer holds it.
  Array2D<float> sharer = m;
  std::weak_ptr<void> shared = m.owner;
  m.AllocateOwned(16);
  EXPECT_FALSE(shared.expired());
  EXPECT_EQ(sharer.owner.use_count(), 1);
}

TEST(Array2DTest, ViewAsReinterpretsByteRows) {
  // The check is per row: the 14 bytes in total would divide by 2, but a row of 7 does not.
  Array2D<uint8_t> seven(2, 7);
  try {
    ViewAs<uint16_t>(seven.view());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Row size not compatible with target type");
  }

  Array2D<uint8_t> eight(3, 8);
  // Byte 8 is the first of row 1, and the low byte comes first, so 0x34 then 0x12 reads as 0x1234.
  eight.data[8] = 0x34;
  eight.data[9] = 0x12;
  Array2DView<uint16_t> codes = ViewAs<uint16_t>(eight.view());
  EXPECT_EQ(codes.rows, 3u);
  EXPECT_EQ(codes.cols, 4u);
  EXPECT_EQ(codes.row(1)[0], 0x1234);  // little-endian host
  const Array2D<uint8_t>& read_only = eight;
  Array2DView<const float> floats = ViewAs<float>(read_only.view());
  EXPECT_EQ(floats.cols, 2u);
}

TEST(Array2DTest, FromByteRowsCopiesIntoStorageOfItsOwn) {
  const std::vector<float> values = {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f};
  Array2D<uint8_t> bytes(2, 12);
  std::memcpy(bytes.data, values.data(), sizeof(float) * values.size());
  Array2D<float> floats = Array2D<float>::FromByteRows(bytes);
  EXPECT_EQ(floats.rows, 2u);
  EXPECT_EQ(floats.cols, 3u);
  EXPECT_NE(floats.owner, bytes.owner);
  EXPECT_EQ(std::vector<float>(floats.data, floats.data + 6), values);
  // The lowest byte of 1.5f is 0x00 on a little-endian host, so this write would change the float
  // if storage were shared.
  bytes.data[0] = 0xFF;  // the copy does not follow its source
  EXPECT_EQ(floats.data[0], 1.5f);

  const Array2D<float> none = Array2D<float>::FromByteRows(Array2D<uint8_t>(0, 8));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.data, nullptr);
  // Again the row decides: 12 bytes would make three floats, but 6 bytes per row is not a multiple
  // of 4.
  try {
    (void)Array2D<float>::FromByteRows(Array2D<uint8_t>(2, 6));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Source byte row size not compatible with target type");
  }
}

}  // namespace
}  // namespace zelvor
