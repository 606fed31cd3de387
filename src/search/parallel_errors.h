// Carrying exceptions out of OpenMP regions.
//
// An exception that leaves an OpenMP region ends the whole process, so every parallel body
// of the search code runs through ParallelErrors::Run: the first exception is kept, later
// bodies are skipped, and the caller rethrows it once the region has ended.
//
// Thread safety: Run and failed() may be called from any thread of a region;
// RethrowFirst() only after the region.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace zelvor::search {

class ParallelErrors {
 public:
  // Runs `body` unless an earlier body failed; keeps its exception if it throws.
  template <typename Body>
  void Run(Body&& body) noexcept {
    if (failed()) return;
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  void RethrowFirst() {
    if (failed()) std::rethrow_exception(first_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;  // guarded by mutex_ until the region ends
};

}  // namespace zelvor::search
