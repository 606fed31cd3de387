/*
 * Seeks and reads a PreallocatedStreamBuf over bytes the caller owns, first directly and then
 * through a std::istream. The seek helpers turn a result into a plain number, with -1 for a
 * refused seek. Steps on one buffer start from the position the step before left, so their order
 * matters.
 */
#include "remote_storage/preallocated_stream_buf.h"

#include <gtest/gtest.h>

#include <istream>
#include <iterator>
#include <string>

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::PreallocatedStreamBuf;

// The seeks as a stream makes them.
long Off(PreallocatedStreamBuf& buf, long offset, std::ios_base::seekdir direction) {
  return static_cast<long>(buf.pubseekoff(offset, direction, std::ios_base::in));
}
long Pos(PreallocatedStreamBuf& buf, long position) {
  return static_cast<long>(buf.pubseekpos(position, std::ios_base::in));
}

TEST(PreallocatedStreamBufTest, SeeksStayWithinTheBytes) {
  const uint8_t bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  PreallocatedStreamBuf buf(bytes, sizeof bytes);
  const struct {
    const char* step;
    long offset;
    std::ios_base::seekdir direction;
    long expected;  // -1: refused
    char next;      // the byte read afterwards ('\0': end of file)
  } steps[] = {
      {"to the end", 0, std::ios_base::end, 10, '\0'},
      {"past the end", 1, std::ios_base::end, -1, '\0'},
      {"before the start", -1, std::ios_base::beg, -1, '\0'},
      {"to the start", 0, std::ios_base::beg, 0, '0'},
      {"back from the end", -3, std::ios_base::end, 7, '7'},
      // The read above moved the position to 8.
      {"back from the current position", -2, std::ios_base::cur, 6, '6'},
      {"far before the current position", -100, std::ios_base::cur, -1, '7'},
  };
  // A refused seek leaves the position alone: reading '6' moves it to 7, the seek by -100 fails,
  // and the next read still gives '7'.
  for (const auto& s : steps) {
    EXPECT_EQ(Off(buf, s.offset, s.direction), s.expected) << s.step;
    const int next = buf.sbumpc();
    if (s.next == '\0') {
      EXPECT_EQ(next, std::char_traits<char>::eof()) << s.step;
    } else {
      EXPECT_EQ(next, s.next) << s.step;
    }
  }
  // Position 10, one past the last byte, is a valid target and 11 is not. The relative seek
  // between them counts back from 10 to 7.
  EXPECT_EQ(Pos(buf, 10), 10);
  EXPECT_EQ(Off(buf, -3, std::ios_base::cur), 7);
  EXPECT_EQ(Pos(buf, 11), -1);
}

TEST(PreallocatedStreamBufTest, ReadsInPlaceAndWithoutStorage) {
  const std::string text = "slab bytes";
  PreallocatedStreamBuf buf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::istream stream(&buf);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), text);
  stream.clear();
  // Five skips "slab ", and the seek has to work from the end, where the first read left the
  // buffer.
  stream.seekg(5);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), "bytes");

  // Without storage the size of 10 counts for nothing: even a seek to 0 is refused, and a read
  // meets the end of file.
  PreallocatedStreamBuf empty(nullptr, 10);
  EXPECT_EQ(Off(empty, 0, std::ios_base::beg), -1);
  EXPECT_EQ(Off(empty, 0, std::ios_base::end), -1);
  EXPECT_EQ(Pos(empty, 0), -1);
  EXPECT_EQ(empty.sgetc(), std::char_traits<char>::eof());
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
