// Crash consistency of the encrypted layer on RocksDB.
//
//   zelvor_crash_consistency [--kills N] [--directory DIR]
//
// Runs a writer process (this program with "--writer") that adds, re-adds and removes
// batches and journals each one; kills it with SIGKILL at a random moment (while it opens
// the index now and then, otherwise while it writes); reopens the index in this process
// and checks every item the journal names. This process keeps its RAM caches across the
// rounds, so each reopen also shows whether a cache older than the store is trusted.
// Exits non-zero when any item was lost, torn or resurrected or any position reused.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checker.h"
#include "journal.h"
#include "stress_index.h"
#include "writer.h"

extern char** environ;

namespace zelvor_stress {
namespace {

struct Options {
  int kills = 100;
  std::string directory;
};

pid_t SpawnWriter(const std::string& directory, const std::string& journal, uint64_t run) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--writer", directory, journal, std::to_string(run)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("Cannot start the writer");
  }
  return pid;
}

uint64_t ReadyLines(const std::string& journal) { return ReadJournal(journal).ready_lines; }

// Kills the writer: in one round of ten while it opens the index, otherwise up to a second
// after it is ready. Returns how the writer ended when it was not the kill.
int KillWriter(pid_t pid, const std::string& journal, uint64_t ready_before, std::mt19937_64& random) {
  using std::chrono::milliseconds;
  if (random() % 10 == 0) {
    std::this_thread::sleep_for(milliseconds(random() % 300));
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadyLines(journal) == ready_before && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(random() % 1000));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : status;
}

int RunParent(const Options& options) {
  const bool own_directory = options.directory.empty();
  const std::string directory =
      own_directory ? (std::filesystem::temp_directory_path() / ("zelvor_crash_" + std::to_string(getpid()))).string()
                    : options.directory;
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const std::string journal = directory + "/journal.txt";
  std::mt19937_64 random(static_cast<uint64_t>(getpid()));
  CheckCounts total;
  for (int round = 1; round <= options.kills; ++round) {
    const pid_t writer = SpawnWriter(directory, journal, static_cast<uint64_t>(round));
    const int status = KillWriter(writer, journal, ReadyLines(journal), random);
    if (status != 0) {
      std::cerr << "writer of round " << round << " ended by itself, status " << status << "\n";
      return 2;
    }
    const JournalSummary summary = ReadJournal(journal);
    CheckCounts counts;
    {
      Stores stores(directory);
      std::unique_ptr<Client> client = OpenOrCreateIndex(stores);
      counts = CheckIndex(*client, summary);
    }
    total.Add(counts);
    if (!counts.Clean()) {
      std::cerr << "round " << round << ": " << counts.lost << " lost, " << counts.torn << " torn, "
                << counts.resurrected << " resurrected, " << counts.reused << " reused positions\n";
    }
  }
  const JournalSummary summary = ReadJournal(journal);
  std::cout << options.kills << " kills, " << summary.batches << " batches begun, " << summary.acknowledged
            << " acknowledged, " << summary.items.size() << " items, " << total.checked << " item checks\n"
            << total.lost << " lost, " << total.torn << " torn, " << total.resurrected << " resurrected, "
            << total.reused << " reused positions (" << total.mixed
            << " items found with parts of two interrupted writes, each part whole)\n";
  if (own_directory && total.Clean()) std::filesystem::remove_all(directory);
  return total.Clean() ? 0 : 1;
}

}  // namespace
}  // namespace zelvor_stress

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--writer") {
      return zelvor_stress::RunWriter(argv[2], argv[3], std::stoull(argv[4]));
    }
    zelvor_stress::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i];
      if (flag == "--kills") {
        options.kills = std::stoi(argv[i + 1]);
      } else if (flag == "--directory") {
        options.directory = argv[i + 1];
      } else {
        std::cerr << "usage: " << argv[0] << " [--kills N] [--directory DIR]\n";
        return 2;
      }
    }
    return zelvor_stress::RunParent(options);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 2;
  }
}
