// Binding calls the interpreter's exit waits for.
//
// Python runs its exit hooks before it stops the other threads. Once it stops them, a thread
// that comes back for the GIL is ended where it stands: a forced unwind, which the destructor
// that retakes the GIL turns into std::terminate, and which releases the Python objects of the
// binding frames it crosses without the GIL (a crash). Then the process goes on to destroy the
// library's statics under any call still running. A thread comes back for the GIL after each
// stretch without it, and also inside any Python code it runs (an embedding model, json, a
// user object's conversion). So every stretch without the GIL is a GilFreeCall, every binding
// that runs Python code or holds an index's locks runs inside a BindingCall, and the module's
// exit hook waits until none is running. A thread other than the exiting one that starts the
// outermost BindingCall after that gets SystemExit before it holds any lock: later exit hooks
// may still join that thread or wait for a lock its Python code holds, so it must not sleep
// there. Only a lock wait in a destructor starts a GilFreeCall outside a BindingCall;
// it cannot throw, so that thread releases the GIL and sleeps until the process ends. A call
// nested in a running call goes on, since the hook waits for that call.
//
// Thread safety: any thread may construct either while it holds the GIL, and a BindingCall
// also without it inside a running call.
#pragma once

#include <Python.h>

namespace zelvor::python {

class GilFreeCall {
 public:
  // Releases the GIL, which the calling thread holds.
  GilFreeCall();
  // Takes the GIL back.
  ~GilFreeCall();
  GilFreeCall(const GilFreeCall&) = delete;
  GilFreeCall& operator=(const GilFreeCall&) = delete;

 private:
  PyThreadState* state_;
};

// Counts one binding call for the exit hook while it lives (pybind11::call_guard<BindingCall>).
class BindingCall {
 public:
  BindingCall();
  ~BindingCall();
  BindingCall(const BindingCall&) = delete;
  BindingCall& operator=(const BindingCall&) = delete;
};

// Registers the exit hook that waits for running calls, and the fork hook that forgets the
// parent's calls in a child, whose copies of those threads do not exist. REQUIRES: the GIL.
void RegisterGilFreeCallHooks();

}  // namespace zelvor::python
