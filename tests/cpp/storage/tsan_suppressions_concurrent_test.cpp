// The ThreadSanitizer suppressions drop only RocksDB's own reports: a race of this
// project's code on a buffer it hands to RocksDB must still be reported. Runs only in a
// ThreadSanitizer build: a child process makes such a race under the suppressions file
// and must be stopped by the report.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/rocksdb_test_support.h"

extern char** environ;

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
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> environment = {
      std::string(kChildDirectory) + "=" + scratch.str(),
      std::string("TSAN_OPTIONS=halt_on_error=1 exitcode=") + std::to_string(kReportedExitCode) +
          " suppressions=" + ZELVOR_TSAN_SUPPRESSIONS};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("TSAN_OPTIONS=", 0) != 0) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=TsanSuppressionsConcurrentTest.ChildRacesOnABufferRocksDBReads";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kReportedExitCode) << "the race was not reported";
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
