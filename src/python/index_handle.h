// What Python Client and EncryptedIndex objects hold: the library objects and the locks that
// serialise calls.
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
//
// Every index of one client uses that client's stores. When they serve one thread at a time
// (plain memory stores), the GIL no longer keeps two indexes from using them at once, since
// query and train run without it; so the client and each of its indexes share one store
// mutex, taken after the index's own mutex by every call that reaches the stores, and by the
// closing of an index, which may write its counts back. It is recursive because a garbage
// collection started while it is held may close an index on the same thread.
#pragma once

#include <memory>
#include <mutex>

#include <pybind11/pybind11.h>

#include "core/process_thread_count.h"
#include "index/index.h"
#include "python/gil_free_call.h"

namespace zelvor::python {

using StoreMutex = std::shared_ptr<std::recursive_mutex>;

// Whether the calling thread holds the GIL: only then does it have a current thread state.
// PyGILState_Check cannot tell once the process has made a subinterpreter (it then answers
// yes on every thread), and releasing a GIL the thread does not hold ends the process.
inline bool HoldsGil() { return pybind11::detail::get_thread_state_unchecked() != nullptr; }

// Locks `mutex`, releasing the GIL while it waits when this thread holds it.
template <typename Mutex>
std::unique_lock<Mutex> LockWithoutGil(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!HoldsGil()) {
    lock.lock();
  } else {
    GilFreeCall call;
    lock.lock();
  }
  return lock;
}

// What a Python Client object holds: the library's client and, when its stores serve one
// thread at a time, the store mutex it shares with its indexes.
struct ClientHandle : Client {
  using Client::Client;

  StoreMutex store_mutex = StoresAllowConcurrentUse() ? nullptr : std::make_shared<std::recursive_mutex>();
};

// Locks the client's stores for one call, when they need it (an unlocked lock otherwise).
inline std::unique_lock<std::recursive_mutex> LockStores(const StoreMutex& store_mutex) {
  return store_mutex ? LockWithoutGil(*store_mutex) : std::unique_lock<std::recursive_mutex>();
}

// Destroyed only by Python, with the GIL held.
struct IndexHandle {
  IndexHandle(pybind11::object client_object, std::unique_ptr<EncryptedIndex> opened, StoreMutex stores)
      : client(std::move(client_object)), index(std::move(opened)), store_mutex(std::move(stores)) {}
  ~IndexHandle() {
    auto lock = LockStores(store_mutex);
    index.reset();
  }
  IndexHandle(const IndexHandle&) = delete;
  IndexHandle& operator=(const IndexHandle&) = delete;

  // The Python Client whose stores the index uses, released only after the index.
  pybind11::object client;
  std::unique_ptr<EncryptedIndex> index;
  std::mutex mutex;  // held by every method for its whole call
  StoreMutex store_mutex;  // null when the client's stores allow concurrent use
};

// Shows Python's garbage collector the client an index object holds (the type setup of the
// EncryptedIndex class). A client whose own attributes hold one of its indexes (a subclass of
// Client) forms a reference cycle through it; hidden, that cycle was never collected, and the
// client's stores stayed open, a RocksDB folder locked against other processes, until the
// process ended. The index never clears the reference itself: the collector breaks such a
// cycle at the client's attributes, so the index still goes before its client.
inline void LetCollectorSeeTheClient(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (pybind11::detail::is_holder_constructed(self)) {
      Py_VISIT(pybind11::handle(self).cast<IndexHandle&>().client.ptr());
    }
    return 0;
  };
}

// The locks of one call, released in reverse order. The call is counted for the exit hook
// before it waits for a lock, so a thread never sleeps through the exit holding one.
struct IndexLock {
  BindingCall call;
  std::unique_lock<std::mutex> index;
  std::unique_lock<std::recursive_mutex> stores;
};

// Locks `handle` for one call; a thread holding the GIL releases it only while waiting. The
// call's OpenMP regions then run with the thread count the clients asked for, whichever
// Python thread makes it.
inline IndexLock LockIndex(IndexHandle& handle) {
  ApplyProcessThreadCount();
  // The members are made in order: counted, then the index's lock, then the stores'.
  return IndexLock{{}, LockWithoutGil(handle.mutex), LockStores(handle.store_mutex)};
}

// Locks an index's writer lock for a library call, releasing the GIL while it waits when this
// thread holds it (train has already released it).
inline void WaitForWritersWithoutGil(std::mutex& writers) { LockWithoutGil(writers).release(); }

// The index's configuration; after delete_index, std::runtime_error with the not-connected
// text. REQUIRES: the handle is locked.
inline const IndexConfig& ConnectedConfig(const IndexHandle& handle) {
  const IndexConfig* config = handle.index->GetIndexConfig();
  if (config == nullptr) throw std::runtime_error(kNotConnectedMessage);
  return *config;
}

}  // namespace zelvor::python
