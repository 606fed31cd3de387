// Library calls that run without the GIL, and the wait for them when the interpreter exits.
//
// Python runs its exit hooks before it stops the other threads. Once it stops them, a thread
// that comes back for the GIL is ended where it stands (a forced unwind, which the destructor
// that retakes the GIL turns into std::terminate), and the process goes on to destroy the
// library's statics under any call still running. So every stretch without the GIL is a
// GilFreeCall, and the module's exit hook waits until none is running. A thread other than
// the exiting one that starts a GilFreeCall after that releases the GIL and sleeps until the
// process ends, as if the interpreter had stopped it there.
//
// Thread safety: any thread may construct one while it holds the GIL.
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

// Registers the exit hook that waits for running GilFreeCalls, and the fork hook that forgets
// the parent's calls in a child, whose copies of those threads do not exist. REQUIRES: the GIL.
void RegisterGilFreeCallHooks();

}  // namespace zelvor::python
