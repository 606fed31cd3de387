// The thread count a client asks for holds on every thread of the process, and a count of 0
// or less changes nothing; a forked process can still run parallel regions.
#include "core/process_thread_count.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zelvor {
namespace {

int MaxThreadsOnAnotherThread() {
  int seen = 0;
  std::thread other([&] {
    ApplyProcessThreadCount();
    seen = omp_get_max_threads();
  });
  other.join();
  return seen;
}

TEST(ProcessThreadCountTest, ACountHoldsOnThreadsThatNeverSetItAndNonPositiveCountsChangeNothing) {
  const int runtime_default = MaxThreadsOnAnotherThread();
  for (const int ignored : {0, -1}) {
    SetProcessThreadCount(ignored);
    EXPECT_EQ(omp_get_max_threads(), runtime_default) << ignored;
    EXPECT_EQ(MaxThreadsOnAnotherThread(), runtime_default) << ignored;
  }
  const int asked = runtime_default + 3;
  SetProcessThreadCount(asked);
  EXPECT_EQ(omp_get_max_threads(), asked);
  EXPECT_EQ(MaxThreadsOnAnotherThread(), asked);
  SetProcessThreadCount(-1);  // the last positive count stays
  EXPECT_EQ(MaxThreadsOnAnotherThread(), asked);
}

// Threads that took part in one region on the calling thread.
int ThreadsInARegion() {
  std::atomic<int> threads{0};
#pragma omp parallel
  threads.fetch_add(1);
  return threads.load();
}

// GNU OpenMP's workers of the forking thread's team stay in the parent; the copy of that
// thread waited for them forever at its next region with more than one thread.
TEST(ProcessThreadCountTest, AForkedProcessRunsRegionsAfterItsParentRanATeam) {
  SetProcessThreadCount(4);
  ASSERT_EQ(ThreadsInARegion(), 4);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(120);  // a hanging region ends the child instead of the test run
    const int after_fork = ThreadsInARegion();
    SetProcessThreadCount(4);
    ApplyProcessThreadCount();
    const int after_setting_again = ThreadsInARegion();
    int on_a_new_thread = 0;
    std::thread([&] {
      ApplyProcessThreadCount();
      on_a_new_thread = ThreadsInARegion();
    }).join();
    _exit(after_fork == 1 && after_setting_again == 1 && on_a_new_thread == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(ThreadsInARegion(), 4);  // the parent keeps its team
}

}  // namespace
}  // namespace zelvor
