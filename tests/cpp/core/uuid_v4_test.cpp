#include "core/uuid_v4.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvor::internal {
namespace {

const std::regex kUuidV4Form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(UuidV4Test, FormVersionVariantAndRandomBits) {
  constexpr int kCount = 2000;
  std::set<std::string> seen;
  std::array<std::set<char>, 36> digits_at;
  for (int i = 0; i < kCount; ++i) {
    const std::string uuid = GenerateUuidV4();
    ASSERT_EQ(uuid.size(), 36u);
    ASSERT_TRUE(std::regex_match(uuid, kUuidV4Form)) << uuid;
    seen.insert(uuid);
    for (size_t p = 0; p < uuid.size(); ++p) digits_at[p].insert(uuid[p]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  // Every random digit takes (almost) every value over 2000 draws; a wrong mask or shift
  // leaves some stuck. Position 19 is the variant digit: exactly 8, 9, a and b.
  for (size_t p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 18 || p == 23 || p == 14) continue;
    if (p == 19) {
      EXPECT_EQ(digits_at[p], (std::set<char>{'8', '9', 'a', 'b'}));
      continue;
    }
    EXPECT_GE(digits_at[p].size(), 15u) << "position " << p;
  }
}

TEST(UuidV4ConcurrentTest, ThreadsDrawDistinctValidTexts) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(GenerateUuidV4());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& list : drawn) {
    for (const std::string& uuid : list) {
      EXPECT_TRUE(std::regex_match(uuid, kUuidV4Form)) << uuid;
      seen.insert(uuid);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A process forked after the generator was seeded (a worker pool that makes a client of its
// own) must not draw the parent's next texts: both would send events under one identifier,
// which the service takes for one event delivered twice.
TEST(UuidV4Test, AForkedProcessDrawsOtherTextsThanItsParent) {
  (void)GenerateUuidV4();  // seeds the generator before the fork
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const std::string drawn = GenerateUuidV4();
    const bool written = write(pipe_ends[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string in_child(36, '\0');
  const ssize_t read_bytes = read(pipe_ends[0], in_child.data(), in_child.size());
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(read_bytes, 36);
  EXPECT_TRUE(std::regex_match(in_child, kUuidV4Form)) << in_child;
  EXPECT_NE(GenerateUuidV4(), in_child);
}

}  // namespace
}  // namespace zelvor::internal
