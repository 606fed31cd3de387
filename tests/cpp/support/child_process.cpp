/*
 * Starts a second run of the test binary and puts the way it ended into words. The parent merges
 * the two environments, spawns the copy without waiting for it, and later reaps it through the
 * returned id, which works once per child.
 */
#include "support/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace zelvor::test_support {

pid_t StartTestInChild(const std::string& test_name, const std::vector<std::string>& environment) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> entries = environment;
  auto given = [&](std::string_view entry) {
    // The name keeps its '=', so a given "PATH=/x" replaces an inherited "PATH=/bin" but leaves
    // "PATHS=1" alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(environment.begin(), environment.end(),
                       [&](const std::string& mine) { return mine.rfind(name, 0) == 0; });
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!given(*entry)) entries.emplace_back(*entry);
  }
  std::vector<char*> envp;
  // Pointers are taken only once entries has stopped growing, since a reallocation would leave
  // them dangling.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test_name;
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

std::string WaitForChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed for child " + std::to_string(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return "child exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return "child ended with wait status " + std::to_string(status);
}

}  // namespace zelvor::test_support
