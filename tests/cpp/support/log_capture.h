// LogCapture: a logger at level INFO writing to a private file, for tests that read exact log
// lines.
//
// The process has two current-logger pointers (core/logger.h): the front's (index front,
// search, filters) and the encrypted layer's (encrypted layer, stores). A LogCapture installs
// itself in the ones it is asked to, or in none when the test hands logger() to a client that
// installs it. On destruction every pointer that still names it gets back what it held when
// the capture was made, so no pointer is left dangling.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logger.h"

namespace zelvor::test_support {

struct LogLine {
  std::string level;    // "INFO", "WARNING", "ERROR", "CRITICAL"
  std::string message;  // the text after "[LEVEL] "
  bool operator==(const LogLine&) const = default;
};

class LogCapture {
 public:
  enum class Install { EncryptedLayer, Front, Both, None };

  explicit LogCapture(Install install = Install::EncryptedLayer);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return logger_; }

  // Every line logged since construction (or the last Clear), in order.
  std::vector<LogLine> Lines() const;
  // The messages of one level, in order.
  std::vector<std::string> Messages(const std::string& level) const;
  bool Contains(const std::string& level, const std::string& message) const;
  // The file as written, timestamps included.
  std::string Text() const;
  // How often `needle` occurs in Text(), without overlaps.
  size_t Count(const std::string& needle) const;
  void Clear();

 private:
  std::filesystem::path path_;
  Logger logger_;
  Logger* previous_front_ = nullptr;
  Logger* previous_encrypted_ = nullptr;
};

}  // namespace zelvor::test_support
