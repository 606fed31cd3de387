/*
 * Builds names from the process id and a counter, and scratch directories on top of them.
 */
#include "support/unique_index_name.h"

#include <unistd.h>

#include <atomic>

namespace zelvor::test_support {

std::string UniqueIndexName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

ScratchDirectory::ScratchDirectory()
    : path_(std::filesystem::temp_directory_path() / UniqueIndexName("zelvor_scratch")) {
  // An earlier process with the same id may have left this path behind.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zelvor::test_support
