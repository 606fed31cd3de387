// Makes a file logger at level "info" the encrypted layer's current logger for one test
// and hands back what was written.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/logger.h"

namespace zelvor_encrypted_index::testing {

class ScopedLogCapture {
 public:
  ScopedLogCapture()
      : path_(std::filesystem::temp_directory_path() /
              ("zelvor_encrypted_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".log")) {
    // Removed first because a leftover file under the same name would show up in Text().
    std::filesystem::remove(path_);
    logger_.Configure("info", true, path_.string());
    // The old pointer is kept for the destructor, so nested captures must end in reverse order.
    previous_ = internal::encrypted_index::GlobalContext::s_logger.exchange(&logger_);
  }
  ~ScopedLogCapture() {
    // The global pointer is restored before logger_ is destroyed, or it would dangle.
    internal::encrypted_index::GlobalContext::s_logger.store(previous_);
    std::filesystem::remove(path_);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Together with the process id it gives each capture its own path; the increment is not
  // synchronized.
  static inline int counter_ = 0;
  std::filesystem::path path_;
  zelvor::Logger logger_;
  zelvor::Logger* previous_ = nullptr;
};

}  // namespace zelvor_encrypted_index::testing
