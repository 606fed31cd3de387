// Reading and writing 2-D little-endian NumPy .npy files (format 1.0, C order), so a C++
// benchmark and a Python peer can work on the same arrays.
//
// Header-only; shared by the bench_* programs of every folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/array2d.h"

namespace zelvor::bench {

// Stores a row-major array as a .npy file and reads it back. WriteNpy builds the text header from
// the element type and shape, pads it, and writes the raw elements behind it. ReadNpy takes the
// header length from the preamble, checks type and order by text match, parses the shape, and
// fills a new Array2D. Both sides use NpyType for the type text, so a file is accepted only for
// the element type it was written with; nothing is converted.
template <typename T>
constexpr const char* NpyType() {
  if constexpr (std::is_same_v<T, float>) return "<f4";
  if constexpr (std::is_same_v<T, int32_t>) return "<i4";
  if constexpr (std::is_same_v<T, int64_t>) return "<i8";
  if constexpr (std::is_same_v<T, uint32_t>) return "<u4";
  // A single byte has no byte order, hence '|' instead of '<'.
  if constexpr (std::is_same_v<T, uint8_t>) return "|u1";
}

template <typename T>
void WriteNpy(const std::string& path, const T* data, size_t rows, size_t cols) {
  std::string header = std::string("{'descr': '") + NpyType<T>() + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  // The magic (6), version (2) and length (2) plus the header end on a multiple of 64.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  const uint16_t length = static_cast<uint16_t>(header.size());
  // The explicit count is needed because the last byte is zero, which would end a C string.
  out.write("\x93NUMPY\x01\x00", 8);
  out.write(reinterpret_cast<const char*>(&length), 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(rows * cols * sizeof(T)));
  // Stream errors stick, so this one test also covers a failed open.
  if (!out) throw std::runtime_error("cannot write " + path);
}

template <typename T>
void WriteNpy(const std::string& path, const Array2D<T>& array) {
  WriteNpy(path, array.data, array.rows, array.cols);
}

// Reads a 2-D array of element type T (a 1-D array reads as one column).
template <typename T>
Array2D<T> ReadNpy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char preamble[10];
  if (!in.read(preamble, 10) || std::memcmp(preamble, "\x93NUMPY", 6) != 0) {
    throw std::runtime_error(path + " is not a .npy file");
  }
  uint32_t length = 0;
  if (preamble[6] == 1) {
    // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended where char is
    // signed.
    length = static_cast<uint8_t>(preamble[8]) | (static_cast<uint32_t>(static_cast<uint8_t>(preamble[9])) << 8);
  } else {
    // Other versions have a four-byte length, whose low half is already in the preamble.
    char more[2];
    in.read(more, 2);
    length = static_cast<uint8_t>(preamble[8]) | (static_cast<uint32_t>(static_cast<uint8_t>(preamble[9])) << 8) |
             (static_cast<uint32_t>(static_cast<uint8_t>(more[0])) << 16) |
             (static_cast<uint32_t>(static_cast<uint8_t>(more[1])) << 24);
  }
  std::string header(length, '\0');
  in.read(header.data(), length);
  if (header.find(std::string("'descr': '") + NpyType<T>() + "'") == std::string::npos ||
      header.find("'fortran_order': False") == std::string::npos) {
    throw std::runtime_error(path + ": expected a C-order array of " + NpyType<T>() + ", header " + header);
  }
  const size_t open = header.find('(', header.find("'shape'"));
  const size_t close = header.find(')', open);
  const std::string shape = header.substr(open + 1, close - open - 1);
  const size_t comma = shape.find(',');
  // "100, 128" gives 100 here and 128 below, as stoul skips the leading space; "5," leaves no
  // digit after the comma and gives one column. An empty shape makes stoul throw.
  const size_t rows = std::stoul(shape.substr(0, comma));
  const std::string rest = comma == std::string::npos ? "" : shape.substr(comma + 1);
  const size_t cols = rest.find_first_of("0123456789") == std::string::npos ? 1 : std::stoul(rest);
  Array2D<T> array(rows, cols);
  if (!in.read(reinterpret_cast<char*>(array.data), static_cast<std::streamsize>(rows * cols * sizeof(T)))) {
    throw std::runtime_error(path + " is shorter than its shape");
  }
  return array;
}

}  // namespace zelvor::bench
