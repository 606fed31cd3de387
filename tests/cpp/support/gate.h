// Gate: a one-way signal between test threads. Wait() blocks until some thread calls Open();
// afterwards every Wait() returns at once. For holding a thread at a known step, never a sleep.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zelvor::test_support {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

}  // namespace zelvor::test_support
