// Helpers for the OpenMP regions of the encrypted layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>

namespace zelvor_encrypted_index::internal::cryptography {

// Items [begin, end) of one thread when n items are split into contiguous chunks of
// ceil(n / threads); threads past the end get an empty range.
struct ItemRange {
  size_t begin = 0;
  size_t end = 0;
};

inline ItemRange ChunkForThread(size_t thread, size_t threads, size_t n) {
  const size_t chunk = (n + threads - 1) / threads;
  const size_t begin = std::min(n, thread * chunk);
  return {begin, std::min(n, begin + chunk)};
}

// Keeps exceptions inside an OpenMP region (letting one escape terminates the process):
// each thread runs its body through Run, and the caller rethrows the first captured
// exception with RethrowIfAny once the region has ended.
class ParallelExceptions {
 public:
  template <typename Body>
  void Run(Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!first_) first_ = std::current_exception();
    }
  }

  // Only after the region: no lock is needed once every thread has joined.
  bool Failed() const { return static_cast<bool>(first_); }
  void RethrowIfAny() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;  // guarded by mutex_ inside the region
};

}  // namespace zelvor_encrypted_index::internal::cryptography
