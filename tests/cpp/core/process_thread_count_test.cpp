// The thread count a client asks for holds on every thread of the process, and a count of 0
// or less changes nothing.
#include "core/process_thread_count.h"

#include <gtest/gtest.h>
#include <omp.h>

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

}  // namespace
}  // namespace zelvor
