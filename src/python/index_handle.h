// What a Python EncryptedIndex object holds: the index and the lock that serialises calls.
//
// An EncryptedIndex must never run two operations at once, yet Python threads may share one
// object and some methods release the GIL. So every method holds `mutex` for its whole call,
// and nobody waits for it while holding the GIL: LockIndex waits with the GIL released, and
// the methods that release the GIL for their library call release it before locking. The
// holder of the mutex can therefore always get the GIL back, and a call waiting for the
// index never stops other Python threads.
//
// The same goes for the library's writer lock, shared by every object of one index: upsert,
// delete and delete_index may wait in the library for a whole training through another
// object. The module installs WaitForWritersWithoutGil as the library's way to wait, so that
// wait, and only the wait, runs without the GIL.
#pragma once

#include <memory>
#include <mutex>

#include <pybind11/pybind11.h>

#include "index/index.h"

namespace zelvor::python {

struct IndexHandle {
  explicit IndexHandle(std::unique_ptr<EncryptedIndex> opened) : index(std::move(opened)) {}

  std::unique_ptr<EncryptedIndex> index;
  std::mutex mutex;  // held by every method for its whole call
};

// Locks `handle` for one call. REQUIRES: the GIL is held; it is released only while waiting.
inline std::unique_lock<std::mutex> LockIndex(IndexHandle& handle) {
  std::unique_lock<std::mutex> lock(handle.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    pybind11::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

// Locks an index's writer lock for a library call, releasing the GIL while it waits when this
// thread holds it (train has already released it).
inline void WaitForWritersWithoutGil(std::mutex& writers) {
  if (PyGILState_Check() == 0) {
    writers.lock();
    return;
  }
  pybind11::gil_scoped_release release;
  writers.lock();
}

// The index's configuration; after delete_index, std::runtime_error with the not-connected
// text. REQUIRES: the handle is locked.
inline const IndexConfig& ConnectedConfig(const IndexHandle& handle) {
  const IndexConfig* config = handle.index->GetIndexConfig();
  if (config == nullptr) throw std::runtime_error(kNotConnectedMessage);
  return *config;
}

}  // namespace zelvor::python
