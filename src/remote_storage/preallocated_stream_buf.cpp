/*
 * Points the stream's get area straight at the caller's bytes, so the base class serves reads
 * without a copy and finds nothing to refill at the end; both kinds of seek go through seekoff,
 * which alone moves the read position.
 */
#include "remote_storage/preallocated_stream_buf.h"

namespace zelvor_encrypted_index::internal::backing_store {

// std::streambuf's get area takes char*, though nothing is ever written through it.
PreallocatedStreamBuf::PreallocatedStreamBuf(const uint8_t* data, size_t size)
    : data_(reinterpret_cast<char*>(const_cast<uint8_t*>(data))), size_(data == nullptr ? 0 : size) {
  setg(data_, data_, data_ + size_);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                               std::ios_base::openmode) {
  const pos_type failed(off_type(-1));
  if (data_ == nullptr) return failed;
  off_type base = 0;
  if (direction == std::ios_base::beg) {
    base = 0;
  } else if (direction == std::ios_base::cur) {
    base = gptr() - data_;
  } else if (direction == std::ios_base::end) {
    base = static_cast<off_type>(size_);
  } else {
    return failed;
  }
  // Compared before adding, so an offset near the type's limits cannot overflow.
  if (offset < -base || offset > static_cast<off_type>(size_) - base) return failed;
  // With size_ 10 and the position at 4, offsets -4 to 6 pass and give targets 0 to 10.
  const off_type target = base + offset;
  // setg rather than gbump, whose int argument could not carry every offset.
  setg(data_, data_ + target, data_ + size_);
  return pos_type(target);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace zelvor_encrypted_index::internal::backing_store
