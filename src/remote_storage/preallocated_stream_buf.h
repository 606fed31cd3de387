// PreallocatedStreamBuf: a read-only std::streambuf over bytes it does not own, so an object
// body is uploaded in place rather than copied (the S3 client's puts read through one, and
// libcurl rewinds it through seekpos when it sends a body again).
//
// Reading serves [data, data + size) and then reports end of file. Seeks (from the start,
// the current position or the end) may land anywhere in [0, size]; a seek outside, in any
// other direction, or on a buffer without storage returns -1 and leaves the position as it
// was. The bytes must stay valid and unchanged while the buffer is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>

namespace zelvor_encrypted_index::internal::backing_store {

class PreallocatedStreamBuf final : public std::streambuf {
 public:
  PreallocatedStreamBuf(const uint8_t* data, size_t size);

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  char* data_;
  size_t size_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
