// Array2D: the one dense, row-major matrix type of the system.
//
// Storage is 64-byte aligned and kept alive by a shared owner, so a matrix can be a window
// into a block someone else allocated (the quantizer cache builds every centroid table as a
// window into one decrypted block). Copies are shallow: a copy shares the owner and sees the
// same elements; Clone() makes a deep copy. A move transfers everything and leaves the
// source empty (0 x 0, null data, no owner).
//
// Element access is not synchronised: callers order writers and readers of one block
// themselves. The owner's reference count is atomic, so windows may be made and dropped on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace zelvor {

// A non-owning view of rows x cols elements, passed by value. The caller keeps the storage
// alive for as long as the callee uses the view; a callee never keeps a view past the call.
template <typename T>
struct Array2DView {
  T* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;

  T* row(size_t r) const { return data + r * cols; }
};

namespace internal {

inline constexpr size_t kMatrixAlignment = 64;

// Bytes for `count` elements of `element_size`, rounded up to the alignment. Any overflow
// throws std::bad_alloc rather than returning a wrapped, too-small size.
inline size_t AlignedByteCount(uint64_t count, size_t element_size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(element_size), &bytes)) throw std::bad_alloc();
  uint64_t rounded = 0;
  if (__builtin_add_overflow(bytes, kMatrixAlignment - 1, &rounded)) throw std::bad_alloc();
  return static_cast<size_t>(rounded & ~static_cast<uint64_t>(kMatrixAlignment - 1));
}

inline uint64_t CheckedElementCount(uint64_t rows, uint64_t cols) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) throw std::bad_alloc();
  return count;
}

}  // namespace internal

template <typename T>
class Array2D {
  static_assert(std::is_trivially_copyable_v<T>, "Array2D holds plain numeric elements");

 public:
  uint64_t rows = 0;
  uint64_t cols = 0;
  T* data = nullptr;
  std::shared_ptr<void> owner;

  Array2D() = default;

  // rows x cols zero-filled elements; no storage when the product is 0.
  Array2D(uint64_t rows_in, uint64_t cols_in) : rows(rows_in), cols(cols_in) {
    const uint64_t count = internal::CheckedElementCount(rows, cols);
    if (count > 0) {
      AllocateOwned(count);
      std::memset(static_cast<void*>(data), 0, count * sizeof(T));
    }
  }

  // The values row by row; their count must be a multiple of cols (and cols non-zero, even
  // for an empty vector). An empty vector gives a 0 x cols matrix that still has storage.
  Array2D(const std::vector<T>& values, uint64_t cols_in) : cols(cols_in) {
    if (cols == 0 || values.size() % cols != 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    rows = values.size() / cols;
    AllocateOwned(values.size());
    if (!values.empty()) std::memcpy(static_cast<void*>(data), values.data(), values.size() * sizeof(T));
  }

  // A window into a block kept alive by `block_owner`.
  Array2D(uint64_t rows_in, uint64_t cols_in, T* window_data, std::shared_ptr<void> block_owner)
      : rows(rows_in), cols(cols_in), data(window_data), owner(std::move(block_owner)) {}

  Array2D(const Array2D&) = default;
  Array2D& operator=(const Array2D&) = default;

  Array2D(Array2D&& other) noexcept
      : rows(other.rows), cols(other.cols), data(other.data), owner(std::move(other.owner)) {
    other.rows = 0;
    other.cols = 0;
    other.data = nullptr;
  }

  Array2D& operator=(Array2D&& other) noexcept {
    if (this != &other) {
      rows = other.rows;
      cols = other.cols;
      data = other.data;
      owner = std::move(other.owner);
      other.rows = 0;
      other.cols = 0;
      other.data = nullptr;
      other.owner.reset();
    }
    return *this;
  }

  // Fresh, uninitialised, 64-byte-aligned storage for `count` elements; rows and cols stay
  // as they are. The previous storage (or this matrix's share of it) is released. A count
  // of 0 still yields a (minimal) block, so data is never null after this call.
  void AllocateOwned(uint64_t count) {
    size_t bytes = internal::AlignedByteCount(count, sizeof(T));
    if (bytes == 0) bytes = internal::kMatrixAlignment;
    void* block = std::aligned_alloc(internal::kMatrixAlignment, bytes);
    if (block == nullptr) throw std::bad_alloc();
    // If the control block cannot be allocated, shared_ptr itself frees `block` and rethrows.
    std::shared_ptr<void> new_owner(block, [](void* p) { std::free(p); });
    data = static_cast<T*>(block);
    owner = std::move(new_owner);
  }

  // A deep copy with storage of its own.
  Array2D Clone() const {
    Array2D copy;
    copy.rows = rows;
    copy.cols = cols;
    if (data != nullptr) {
      const uint64_t count = internal::CheckedElementCount(rows, cols);
      copy.AllocateOwned(count);
      if (count > 0) std::memcpy(static_cast<void*>(copy.data), data, count * sizeof(T));
    }
    return copy;
  }

  // A copy of byte rows reinterpreted as rows of T: the same rows, cols / sizeof(T) columns,
  // in new storage of its own. A column count that is not a multiple of sizeof(T) throws
  // std::invalid_argument "Source byte row size not compatible with target type"; a source
  // with no values gives an empty matrix without storage.
  static Array2D FromByteRows(const Array2D<uint8_t>& bytes) {
    if (bytes.cols % sizeof(T) != 0) {
      throw std::invalid_argument("Source byte row size not compatible with target type");
    }
    Array2D result;
    if (bytes.rows == 0 || bytes.cols == 0 || bytes.data == nullptr) return result;
    result.rows = bytes.rows;
    result.cols = bytes.cols / sizeof(T);
    result.AllocateOwned(internal::CheckedElementCount(result.rows, result.cols));
    std::memcpy(static_cast<void*>(result.data), bytes.data, bytes.rows * bytes.cols);
    return result;
  }

  uint64_t size() const { return rows * cols; }
  bool empty() const { return rows == 0 || cols == 0; }
  T* row(uint64_t r) { return data + r * cols; }
  const T* row(uint64_t r) const { return data + r * cols; }

  Array2DView<T> view() { return {data, static_cast<size_t>(rows), static_cast<size_t>(cols)}; }
  Array2DView<const T> view() const { return {data, static_cast<size_t>(rows), static_cast<size_t>(cols)}; }
};

// Reinterprets byte rows as rows of a wider element type. Rows must hold a whole number of
// elements. Storage from AllocateOwned is 64-byte aligned and every row starts at a multiple
// of sizeof(T) bytes, so each row is aligned for T.
template <typename T, typename Byte>
  requires(std::is_same_v<std::remove_const_t<Byte>, uint8_t>)
auto ViewAs(Array2DView<Byte> bytes) {
  using Target = std::conditional_t<std::is_const_v<Byte>, const T, T>;
  if (bytes.cols % sizeof(T) != 0) throw std::invalid_argument("Row size not compatible with target type");
  return Array2DView<Target>{reinterpret_cast<Target*>(bytes.data), bytes.rows, bytes.cols / sizeof(T)};
}

}  // namespace zelvor
