// Carrying exceptions out of OpenMP regions.
//
// An exception that leaves an OpenMP region ends the whole process, so every parallel body
// runs through ParallelErrors::Run: the first exception is kept and the caller rethrows it
// once the region has ended. What bodies that start after a failure do is the caller's
// explicit choice:
//  - SkipRest: they return at once. For work whose results are dropped on failure anyway
//    (search, training, store reads).
//  - RunRest: they still run. For regions whose bodies each leave their own outputs in a
//    known state (the encrypted layer wipes or fills every chunk it owns), so the caller's
//    clean-up sees every chunk treated alike.
//
// Thread safety: Run and Failed may be called from any thread of a region; RethrowIfAny only
// after the region.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace zelvor {

enum class AfterFailure { SkipRest, RunRest };

class ParallelErrors {
 public:
  explicit ParallelErrors(AfterFailure after_failure) : skip_rest_(after_failure == AfterFailure::SkipRest) {}

  // Runs `body` (unless the rule skips it); keeps its exception if it throws.
  template <typename Body>
  void Run(Body&& body) noexcept {
    if (skip_rest_ && Failed()) return;
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  bool Failed() const { return failed_.load(std::memory_order_acquire); }

  void RethrowIfAny() const {
    if (Failed()) std::rethrow_exception(first_);
  }

 private:
  const bool skip_rest_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;  // guarded by mutex_ until the region ends
};

}  // namespace zelvor
