#include "core/process_thread_count.h"

#include <omp.h>
#include <pthread.h>

#include <atomic>

namespace zelvor {
namespace {

std::atomic<int> process_thread_count{0};

// GNU OpenMP keeps the worker threads of a thread's last team for its next region, and a
// process made by fork() holds only a copy of the thread that forked: a region on that thread
// with more than one thread waits for the parent's workers forever. So once a client exists
// (every parallel step of the library runs for one), that copy runs its regions alone; threads
// the child starts get teams of their own. A process that never made one (a multiprocessing
// fork server that imported the module) forks children that keep the full count.
std::atomic<bool> client_made{false};
thread_local bool team_left_in_parent = false;

void RunAloneInForkedChild() {
  if (!client_made.load(std::memory_order_relaxed)) return;
  team_left_in_parent = true;
  omp_set_num_threads(1);
}

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &RunAloneInForkedChild);

int CountForThisThread(int count) { return team_left_in_parent ? 1 : count; }

}  // namespace

void SetProcessThreadCount(int count) {
  client_made.store(true, std::memory_order_relaxed);
  if (count <= 0) return;
  process_thread_count.store(count, std::memory_order_relaxed);
  omp_set_num_threads(CountForThisThread(count));
}

void ApplyProcessThreadCount() {
  const int count = process_thread_count.load(std::memory_order_relaxed);
  if (count <= 0) return;
  const int for_this_thread = CountForThisThread(count);
  if (omp_get_max_threads() != for_this_thread) omp_set_num_threads(for_this_thread);
}

}  // namespace zelvor
