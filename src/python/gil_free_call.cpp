#include "python/gil_free_call.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace pybind11::literals;

namespace zelvor::python {

namespace {

// Atomics rather than a mutex, so a child forked while another thread held one can reset them.
std::atomic<int64_t> running_calls{0};
std::atomic<bool> exiting{false};
std::thread::id exiting_thread;  // written before `exiting` is set, read after it is seen set
// Calls open on this thread; only the outermost one is counted in `running_calls`.
thread_local int open_calls = 0;

void WaitForRunningCalls() {
  exiting_thread = std::this_thread::get_id();
  // A call that counts itself after this store sees it and backs out, or is waited for.
  exiting.store(true);
  py::gil_scoped_release release;
  while (running_calls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The forking thread holds the GIL, so the only call of the parent's that goes on in the child
// is one it is inside itself (Python code that forks).
void ForgetParentCalls() {
  running_calls.store(open_calls > 0 ? 1 : 0);
  exiting.store(false);
}

// Counts the call, unless it is the outermost one on a thread other than the exiting one
// after the exit hook began: the hook no longer waits for it then. REQUIRES: the GIL.
bool TryEnterCall() {
  if (open_calls > 0) {
    ++open_calls;
    return true;
  }
  running_calls.fetch_add(1);
  if (exiting.load() && std::this_thread::get_id() != exiting_thread) {
    running_calls.fetch_sub(1);
    return false;
  }
  open_calls = 1;
  return true;
}

void LeaveCall() {
  if (--open_calls == 0) running_calls.fetch_sub(1);
}

}  // namespace

GilFreeCall::GilFreeCall() {
  // Only a lock wait in a destructor (which cannot throw) starts here without a BindingCall.
  if (!TryEnterCall()) {
    (void)PyEval_SaveThread();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  state_ = PyEval_SaveThread();
}

GilFreeCall::~GilFreeCall() {
  // The exit hook waits for this count, so the GIL is back before the interpreter stops threads.
  PyEval_RestoreThread(state_);
  LeaveCall();
}

BindingCall::BindingCall() {
  if (TryEnterCall()) return;
  // Ends the thread as the interpreter would, and quietly (threading ignores SystemExit).
  PyErr_SetString(PyExc_SystemExit, "the interpreter is shutting down");
  throw py::error_already_set();
}

BindingCall::~BindingCall() { LeaveCall(); }

void RegisterGilFreeCallHooks() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&WaitForRunningCalls));
  py::module_::import("os").attr("register_at_fork")("after_in_child"_a = py::cpp_function(&ForgetParentCalls));
}

}  // namespace zelvor::python
