/*
 * Drives Logger through its outputs and compares what arrives on stdout, on stderr and in log
 * files. LogAllLevels sends a fixed set of messages, and ExpectLines parses the result into level
 * and text, so the tests state which lines go where without fixing the timestamp. Each test works
 * in a directory of its own that TearDown removes. The later tests cover a failed write, the
 * process-wide current logger and writers on several threads.
 */
#include "core/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvor {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// "[YYYY-MM-DD HH:MM:SS][LEVEL] message\n" for every line of `text`.
void ExpectLines(const std::string& text, const std::vector<std::pair<std::string, std::string>>& expected) {
  // Fatal assertions in here return from this helper alone; the calling test carries on and is
  // still marked as failed.
  std::istringstream in(text);
  std::string line;
  size_t i = 0;
  // Group 1 captures the level name and group 2 the message; the timestamp is checked for its
  // shape only.
  const std::regex format(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[([A-Z]+)\] (.*))");
  while (std::getline(in, line)) {
    ASSERT_LT(i, expected.size()) << "unexpected line: " << line;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    EXPECT_EQ(match[1], expected[i].first);
    EXPECT_EQ(match[2], expected[i].second);
    ++i;
  }
  // The loop catches surplus lines; this catches missing ones.
  EXPECT_EQ(i, expected.size());
  // getline accepts a last line without a newline, so the final newline needs a check of its own.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("zelvor_logger_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Logs one line per level (INFO, WARNING, ERROR, CRITICAL, 5) and returns stdout, stderr.
  std::pair<std::string, std::string> LogAllLevels(Logger& logger) {
    CaptureStdout();
    CaptureStderr();
    logger.Log(LogLevel::INFO, "i");
    logger.Log(LogLevel::WARNING, "w");
    logger.Log(LogLevel::ERROR, "e");
    logger.Log(LogLevel::CRITICAL, "c");
    // 5 has no level name and is written as UNKNOWN, while -1 lies below even the "info" minimum
    // and must not appear anywhere.
    logger.Log(5, "u");
    logger.Log(-1, "negative");
    std::string err = GetCapturedStderr();
    return {GetCapturedStdout(), err};
  }

  fs::path dir_;
};

TEST_F(LoggerTest, DefaultsDropInfoAndWarning) {
  Logger logger;
  auto [out, err] = LogAllLevels(logger);
  EXPECT_EQ(out, "");
  ExpectLines(err, {{"ERROR", "e"}, {"CRITICAL", "c"}, {"UNKNOWN", "u"}});
}

TEST_F(LoggerTest, InfoLevelRoutesByLevel) {
  Logger logger;
  logger.Configure("info");
  auto [out, err] = LogAllLevels(logger);
  ExpectLines(out, {{"INFO", "i"}, {"WARNING", "w"}});
  ExpectLines(err, {{"ERROR", "e"}, {"CRITICAL", "c"}, {"UNKNOWN", "u"}});
}

TEST_F(LoggerTest, InvalidLevelThrowsAndChangesNothing) {
  Logger logger;
  logger.Configure("warning");
  // Level names are case sensitive, so "INFO" is refused although "info" is accepted.
  for (const std::string name : {"INFO", "debug", ""}) {
    try {
      // The call also asks for a file. If Configure opened it before checking the level, never.log
      // would exist afterwards.
      logger.Configure(name, true, (dir_ / "never.log").string());
      FAIL() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid log level: " + name);
    }
  }
  // 1 is the level set by "warning" above, so the failed calls left it alone.
  EXPECT_EQ(logger.min_level(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "never.log"));
}

TEST_F(LoggerTest, FileOutputAppendsAndTakesEveryLineAtOrAboveLevel) {
  // No path is passed to Configure below, so the default file lands in the working directory. The
  // test moves into dir_ and moves back before TearDown deletes it.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    // The temporary stream closes at the end of this statement, so its text is in the file before
    // the logger opens it.
    std::ofstream(dir_ / Logger::kDefaultLogFile) << "earlier\n";
    Logger logger;
    logger.Configure("warning", true);
    auto [out, err] = LogAllLevels(logger);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // Flushed per line: readable while the logger is still open.
    const std::string text = ReadFile(dir_ / Logger::kDefaultLogFile);
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
    // "earlier\n" is 8 bytes long, so the rest is what the logger appended.
    ExpectLines(text.substr(8), {{"WARNING", "w"}, {"ERROR", "e"}, {"CRITICAL", "c"}, {"UNKNOWN", "u"}});
  }
  fs::current_path(cwd);
}

TEST_F(LoggerTest, UnopenableFileFallsBackToStreams) {
  Logger logger;
  // The directory "missing" is not created, so opening the file fails.
  const std::string path = (dir_ / "missing" / "x.log").string();
  CaptureStderr();
  logger.Configure("info", true, path);
  EXPECT_EQ(GetCapturedStderr(), "[Logger] Failed to open log file: " + path + "\n");
  auto [out, err] = LogAllLevels(logger);
  // The level took effect even though the file did not open: INFO and WARNING reach stdout.
  ExpectLines(out, {{"INFO", "i"}, {"WARNING", "w"}});
}

TEST_F(LoggerTest, TurningFileOffStopsWritingAndReconfiguringSwitchesFiles) {
  Logger logger;
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  logger.Configure("error", true, first.string());
  logger.Log(LogLevel::ERROR, "one");
  logger.Configure("error", false);
  CaptureStderr();
  logger.Log(LogLevel::ERROR, "two");
  ExpectLines(GetCapturedStderr(), {{"ERROR", "two"}});
  logger.Configure("error", true, second.string());
  logger.Log(LogLevel::ERROR, "three");
  ExpectLines(ReadFile(first), {{"ERROR", "one"}});
  ExpectLines(ReadFile(second), {{"ERROR", "three"}});
}

// A write the file refuses once (a full disk, a size limit) must not silence the log for good:
// once there is room again, the next lines reach the file.
TEST_F(LoggerTest, FileLinesResumeAfterAFailedWrite) {
  const fs::path path = dir_ / "full.log";
  // The file size limit and the signal setting belong to a process, so changing them in a child
  // leaves the test runner alone.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The size limit stands in for a full disk; it applies to this process alone.
    signal(SIGXFSZ, SIG_IGN);
    Logger logger;
    logger.Configure("error", true, path.string());
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    // Only the soft limit drops to 0; keeping the hard limit lets the child raise it again. With
    // SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the child.
    const rlimit full{0, limit.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(2);
    logger.Log(LogLevel::ERROR, "refused");
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    logger.Log(LogLevel::ERROR, "after room came back");
    // _exit runs no destructors and flushes no stream buffers, so the second line is in the file
    // only if Log itself wrote it out.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ReadFile(path).find("[ERROR] after room came back\n"), std::string::npos) << ReadFile(path);
}

TEST_F(LoggerTest, AccessorsFallBackToDefaultLoggerAndResetRestoresError) {
  namespace enc = zelvor_encrypted_index::internal::encrypted_index;
  // There are two separate current-logger slots, one per namespace, and both must be empty before
  // the fallback can be seen.
  SetCurrentLogger(nullptr);
  enc::GlobalContext::s_logger.store(nullptr);
  EXPECT_EQ(&GetLogger(), &DefaultLogger());
  EXPECT_EQ(&enc::GetLogger(), &DefaultLogger());

  Logger& python_side = Logger::Instance();
  SetCurrentLogger(&python_side);
  enc::GlobalContext::s_logger.store(&python_side);
  EXPECT_EQ(&GetLogger(), &python_side);
  EXPECT_EQ(&enc::GetLogger(), &python_side);
  // Both slots are process-wide, so they are cleared again for the tests that follow.
  SetCurrentLogger(nullptr);
  enc::GlobalContext::s_logger.store(nullptr);

  // Moves the level away from its default first, so that Reset has something to undo; 2 is the
  // "error" level.
  DefaultLogger().Configure("info");
  DefaultLogger().Reset();
  EXPECT_EQ(DefaultLogger().min_level(), 2);
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  Logger logger;
  const fs::path path = dir_ / "threads.log";
  logger.Configure("info", true, path.string());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread writes 64 copies of its own letter, 'a' to 'h', which makes text from two
      // threads in one line recognisable.
      const std::string payload(64, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Log(LogLevel::INFO, payload);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::pair<std::string, std::string>> expected;
  std::istringstream in(ReadFile(path));
  std::string line;
  int count = 0;
  // The timestamp takes 19 characters. \1{63} demands 63 more copies of the captured letter, 64 in
  // total, so a line mixed from two threads does not match.
  const std::regex whole(R"(\[[0-9: -]{19}\]\[INFO\] ([a-h])\1{63})");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  // 8 threads with 500 lines each give 4000; fewer would mean lost or merged lines.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace zelvor
