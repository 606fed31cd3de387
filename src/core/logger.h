// Logger: timestamped, levelled log lines to a file or to the standard streams.
//
// Thread safety: any thread may log at any time. Each line is built (timestamp included)
// before the mutex is taken, then written whole under it, so lines never interleave but may
// appear slightly out of time order. The level test reads an atomic without the mutex, so a
// dropped line costs no lock.
//
// The process has two long-lived loggers (the shared default one and the one Python
// configures, Logger::Instance()) and two current-logger pointers: one read by the index
// front, the search algorithms and the filters (zelvor::GetLogger), one read by the
// encrypted layer and the stores (zelvor_encrypted_index::internal::encrypted_index::
// GetLogger). Both fall back to the default logger while unset.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace zelvor {

enum class LogLevel : int32_t {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  CRITICAL = 3,
};

class Logger {
 public:
  static constexpr const char* kDefaultLogFile = "zelvor_client.log";

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line unless `level` is below the minimum level. Never throws; stream write
  // errors are not reported, and a line the file refused does not stop later ones. Levels above CRITICAL are written as "UNKNOWN" to stderr.
  void Log(int32_t level, const std::string& message);
  void Log(LogLevel level, const std::string& message) { Log(static_cast<int32_t>(level), message); }

  // Sets the minimum level ("info", "warning", "error" or "critical", exactly) and whether
  // lines go to a file (appended; default kDefaultLogFile in the current directory). An
  // unknown level name throws std::invalid_argument and changes nothing. A file that cannot
  // be opened is reported on stderr and logging continues on the standard streams.
  void Configure(const std::string& level, bool to_file = false,
                 const std::optional<std::string>& file_path = std::nullopt);

  // Back to the defaults: minimum level ERROR, no file output. An open file stays open.
  void Reset();

  int32_t min_level() const { return min_level_.load(std::memory_order_relaxed); }

  // The logger Python code configures and passes to index creation and loading.
  static Logger& Instance();

 private:
  std::atomic<int32_t> min_level_{static_cast<int32_t>(LogLevel::ERROR)};
  bool to_file_ = false;  // guarded by mutex_
  std::ofstream file_;    // guarded by mutex_
  std::mutex mutex_;
};

// The shared default logger: made on first use, lives until process exit.
Logger& DefaultLogger();

// The current logger of the index front, the search algorithms and the filters.
Logger& GetLogger();
void SetCurrentLogger(Logger* logger);

// Text of a log line without its trailing newline: "[YYYY-MM-DD HH:MM:SS][LEVEL] message".
std::string FormatLogLine(int32_t level, const std::string& message);

}  // namespace zelvor

namespace zelvor_encrypted_index::internal::encrypted_index {

// Holder of the encrypted layer's current logger, written by every encrypted client.
struct GlobalContext {
  static std::atomic<zelvor::Logger*> s_logger;
};

// The current logger of the encrypted layer and of every store.
zelvor::Logger& GetLogger();

}  // namespace zelvor_encrypted_index::internal::encrypted_index
