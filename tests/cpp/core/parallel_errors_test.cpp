/*
 * Throws from loop bodies inside OpenMP parallel regions and checks that ParallelErrors holds the
 * exception back until RethrowIfAny is called after the region. An exception must not leave a
 * parallel region by itself, so the bodies run through Run.
 */
#include "core/parallel_errors.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <stdexcept>

namespace zelvor {
namespace {

TEST(ParallelErrorsTest, FirstExceptionLeavesTheRegionAndTheRuleDecidesTheLaterBodies) {
  struct Case {
    AfterFailure rule;
    int ran_after_failure;
  };
  // Item 3 fails first. Under RunRest items 4, 6, 7, 8 and 9 still count, which gives 5, while
  // item 5 throws before the increment. Under SkipRest none of them runs.
  for (const Case& c : {Case{AfterFailure::SkipRest, 0}, Case{AfterFailure::RunRest, 5}}) {
    ParallelErrors errors(c.rule);
    int ran_after_failure = 0;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);  // one thread, so "after" is well defined
#pragma omp parallel for
    for (int i = 0; i < 10; ++i) {
      errors.Run([&] {
        if (i == 3) throw std::out_of_range("item 3");
        if (i == 5) throw std::logic_error("item 5");  // a later failure never replaces the first
        if (i > 3) ++ran_after_failure;
      });
    }
    // The setting outlives the loop, so it is put back for later tests.
    omp_set_num_threads(saved);
    EXPECT_EQ(ran_after_failure, c.ran_after_failure);
    EXPECT_TRUE(errors.Failed());
    EXPECT_THROW(errors.RethrowIfAny(), std::out_of_range);
  }
}

TEST(ParallelErrorsTest, EveryThreadFailingStillGivesOneException) {
  ParallelErrors errors(AfterFailure::RunRest);
  // Atomic because four threads increment it.
  std::atomic<int> bodies{0};
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 64; ++i) {
    errors.Run([&] {
      ++bodies;
      throw std::runtime_error("body failed");
    });
  }
  EXPECT_EQ(bodies.load(), 64);
  EXPECT_THROW(errors.RethrowIfAny(), std::runtime_error);
  ParallelErrors clean(AfterFailure::SkipRest);
  clean.Run([] {});
  EXPECT_FALSE(clean.Failed());
  EXPECT_NO_THROW(clean.RethrowIfAny());
}

}  // namespace
}  // namespace zelvor
