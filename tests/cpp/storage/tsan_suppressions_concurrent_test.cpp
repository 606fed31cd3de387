// The ThreadSanitizer suppressions drop only RocksDB's own reports: a race of this
// project's code on a buffer it hands to RocksDB must still be reported. Runs only in a
// ThreadSanitizer build: a child process makes such a race under the suppressions file
// and must be stopped by the report.
#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "storage/rocksdb_test_support.h"
#include "support/child_process.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

constexpr const char* kChildDirectory = "ZELVOR_TSAN_PROBE_DIRECTORY";
constexpr int kReportedExitCode = 66;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Runs only inside the child the test below starts.
TEST(TsanSuppressionsConcurrentTest, ChildRacesOnABufferRocksDBReads) {
  const char* directory = std::getenv(kChildDirectory);
  if (directory == nullptr) GTEST_SKIP() << "runs only as a child of ARaceAroundARocksDBCallIsReported";
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* opened = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, directory, &opened).ok());
  std::unique_ptr<rocksdb::DB> db(opened);
  std::string value(256, 'a');
  // The bug: the buffer changes while Put copies it, with nothing ordering the two.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) value[static_cast<size_t>(i) % value.size()] = static_cast<char>('a' + i % 26);
  });
  for (int i = 0; i < 200; ++i) (void)db->Put(rocksdb::WriteOptions(), "key", value);
  writer.join();
}

TEST(TsanSuppressionsConcurrentTest, ARaceAroundARocksDBCallIsReported) {
  if (!kThreadSanitizer) GTEST_SKIP() << "needs a ThreadSanitizer build";
  if (std::getenv(kChildDirectory) != nullptr) GTEST_SKIP() << "already a child";
  ScratchDirectory scratch;
  const pid_t child = zelvor::test_support::StartTestInChild(
      "TsanSuppressionsConcurrentTest.ChildRacesOnABufferRocksDBReads",
      {std::string(kChildDirectory) + "=" + scratch.str(),
       std::string("TSAN_OPTIONS=halt_on_error=1 exitcode=") + std::to_string(kReportedExitCode) +
           " suppressions=" + ZELVOR_TSAN_SUPPRESSIONS});
  ASSERT_NE(child, -1);
  EXPECT_EQ(zelvor::test_support::WaitForChild(child), "child exited with status " + std::to_string(kReportedExitCode))
      << "the race was not reported";
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
