#include "core/logger.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace zelvor {
namespace {

const char* LevelName(int32_t level) {
  switch (level) {
    case 0: return "INFO";
    case 1: return "WARNING";
    case 2: return "ERROR";
    case 3: return "CRITICAL";
    default: return "UNKNOWN";
  }
}

std::optional<int32_t> ParseLevel(const std::string& name) {
  if (name == "info") return 0;
  if (name == "warning") return 1;
  if (name == "error") return 2;
  if (name == "critical") return 3;
  return std::nullopt;
}

std::atomic<Logger*> s_current_logger{nullptr};

}  // namespace

std::string FormatLogLine(int32_t level, const std::string& message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t length = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(length + message.size() + 16);
  line.append("[").append(stamp, length).append("][").append(LevelName(level)).append("] ").append(message);
  return line;
}

Logger::~Logger() {
  if (file_.is_open()) file_.close();
}

void Logger::Log(int32_t level, const std::string& message) {
  if (level < min_level()) return;
  const std::string line = FormatLogLine(level, message) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (to_file_ && file_.is_open()) {
    // A write the file refused (a full disk) leaves the stream failed, and a failed stream
    // writes nothing more: every line tries again, so the log resumes once there is room.
    file_.clear();
    file_ << line;
    file_.flush();
  } else if (level < static_cast<int32_t>(LogLevel::ERROR)) {
    std::cout << line;
  } else {
    std::cerr << line;
  }
}

void Logger::Configure(const std::string& level, bool to_file, const std::optional<std::string>& file_path) {
  const std::optional<int32_t> parsed = ParseLevel(level);
  if (!parsed) throw std::invalid_argument("Invalid log level: " + level);
  const std::string path = file_path.value_or(kDefaultLogFile);

  std::lock_guard<std::mutex> lock(mutex_);
  min_level_.store(*parsed, std::memory_order_relaxed);
  to_file_ = to_file;
  if (!to_file) return;
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(path, std::ios::out | std::ios::app);
  if (!file_.is_open()) {
    std::cerr << "[Logger] Failed to open log file: " << path << "\n" << std::flush;
    to_file_ = false;
  }
}

void Logger::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  min_level_.store(static_cast<int32_t>(LogLevel::ERROR), std::memory_order_relaxed);
  to_file_ = false;
}

// Both process-wide loggers are built on first use and never destroyed, so that static
// destructors running at exit (stores, connection managers) can still log. Every file line
// is flushed as it is written, so nothing is lost by not closing the file.
Logger& Logger::Instance() {
  static Logger* instance = new Logger();
  return *instance;
}

Logger& DefaultLogger() {
  static Logger* default_logger = new Logger();
  return *default_logger;
}

Logger& GetLogger() {
  Logger* current = s_current_logger.load(std::memory_order_acquire);
  return current != nullptr ? *current : DefaultLogger();
}

void SetCurrentLogger(Logger* logger) { s_current_logger.store(logger, std::memory_order_release); }

}  // namespace zelvor

namespace zelvor_encrypted_index::internal::encrypted_index {

std::atomic<zelvor::Logger*> GlobalContext::s_logger{nullptr};

zelvor::Logger& GetLogger() {
  zelvor::Logger* current = GlobalContext::s_logger.load(std::memory_order_acquire);
  return current != nullptr ? *current : zelvor::DefaultLogger();
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
