// Names and directories no other test of this process (or of a parallel test process) uses:
// thread-safe memory data, RAM caches and RocksDB connections are process-wide.
#pragma once

#include <filesystem>
#include <string>

namespace zelvor::test_support {

// stem + "_" + process id + "_" + a per-process counter.
std::string UniqueIndexName(const std::string& stem);

// An empty directory under the temporary directory, removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zelvor::test_support
