// LogCapture: records what the stores log, for tests that check exact texts.
//
// While it lives, an INFO-level logger writing to a private file is the encrypted layer's
// current logger (the one every store logs through); the previous one is restored after.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace zelvor_encrypted_index::testing_support {

struct LogLine {
  std::string level;    // "INFO", "WARNING", "ERROR", "CRITICAL"
  std::string message;  // the text after "[LEVEL] "
  bool operator==(const LogLine&) const = default;
};

class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zelvor_storage_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".log");
    std::filesystem::remove(path_);
    logger_.Configure("info", true, path_.string());
    previous_ = internal::encrypted_index::GlobalContext::s_logger.exchange(&logger_);
  }
  ~LogCapture() {
    internal::encrypted_index::GlobalContext::s_logger.store(previous_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged since construction (or the last Clear), in order.
  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    std::ifstream in(path_);
    const std::regex format(R"(\[[^\]]*\]\[([A-Z]+)\] (.*))");
    std::string text;
    std::smatch match;
    while (std::getline(in, text)) {
      if (std::regex_match(text, match, format)) lines.push_back({match[1], match[2]});
    }
    return lines;
  }

  // The lines of one level, messages only.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> messages;
    for (const LogLine& line : Lines()) {
      if (line.level == level) messages.push_back(line.message);
    }
    return messages;
  }

  bool Contains(const std::string& level, const std::string& message) const {
    for (const LogLine& line : Lines()) {
      if (line.level == level && line.message == message) return true;
    }
    return false;
  }

  void Clear() { std::ofstream(path_, std::ios::trunc); }

 private:
  std::filesystem::path path_;
  zelvor::Logger logger_;
  zelvor::Logger* previous_ = nullptr;
};

}  // namespace zelvor_encrypted_index::testing_support
