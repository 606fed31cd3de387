// The OpenMP thread count a client asks for, kept for the whole process.
//
// A client's count is meant for every later OpenMP region of the process, but
// omp_set_num_threads sets it only for the calling thread: a thread that never called it (a
// Python thread querying an index a client made on another thread) starts its regions with
// the runtime's default. So the most recent count is kept here, and every call that may
// arrive on another thread applies it to its own thread first.
//
// In a process made by fork() from one that made a client, the thread that forked runs its
// regions on one thread whatever the count (GNU OpenMP's workers of its team stayed in the
// parent); other threads take the count as usual.
//
// Thread rules: any thread may call both at any time.
#pragma once

namespace zelvor {

// Keeps `count` as the process's thread count and applies it to the calling thread. Every
// client calls it when made; a count of 0 or less changes no count (the OpenMP runtime would
// read it as 1).
void SetProcessThreadCount(int count);

// Applies the kept count to the calling thread; nothing when no count was set.
void ApplyProcessThreadCount();

}  // namespace zelvor
