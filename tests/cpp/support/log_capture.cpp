/*
 * Swaps a file-backed logger into the chosen current-logger pointers and answers queries by
 * rereading its file. The constructor saves both pointers before it installs anything; the
 * destructor restores them and then deletes the file. Messages() and Contains() filter the lines
 * parsed by Lines(), while Count() searches the raw text.
 */
#include "support/log_capture.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "support/unique_index_name.h"

namespace zelvor::test_support {
namespace {

using zelvor_encrypted_index::internal::encrypted_index::GlobalContext;

// The front's pointer, nullptr while it falls back to the default logger.
Logger* CurrentFrontLogger() {
  // GetLogger() yields a reference even during the fallback, so comparing addresses recovers the
  // null that the destructor has to put back.
  Logger* current = &GetLogger();
  return current == &DefaultLogger() ? nullptr : current;
}

}  // namespace

LogCapture::LogCapture(Install install)
    : path_(std::filesystem::temp_directory_path() / (UniqueIndexName("zelvor_test_log") + ".log")),
      previous_front_(CurrentFrontLogger()),
      previous_encrypted_(GlobalContext::s_logger.load()) {
  std::filesystem::remove(path_);
  logger_.Configure("info", true, path_.string());
  if (install == Install::Front || install == Install::Both) SetCurrentLogger(&logger_);
  if (install == Install::EncryptedLayer || install == Install::Both) GlobalContext::s_logger.store(&logger_);
}

LogCapture::~LogCapture() {
  if (&GetLogger() == &logger_) SetCurrentLogger(previous_front_);
  // compare_exchange_strong overwrites its expected argument on failure, so it gets a local copy
  // of the address.
  Logger* self = &logger_;
  GlobalContext::s_logger.compare_exchange_strong(self, previous_encrypted_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<LogLine> LogCapture::Lines() const {
  std::vector<LogLine> lines;
  std::ifstream in(path_);
  // "[time][INFO] ready" gives INFO and ready; a line without both brackets, such as the second
  // line of a message, is dropped.
  const std::regex format(R"(\[[^\]]*\]\[([A-Z]+)\] (.*))");
  std::string text;
  std::smatch match;
  while (std::getline(in, text)) {
    if (std::regex_match(text, match, format)) lines.push_back({match[1], match[2]});
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  std::vector<std::string> messages;
  for (const LogLine& line : Lines()) {
    if (line.level == level) messages.push_back(line.message);
  }
  return messages;
}

bool LogCapture::Contains(const std::string& level, const std::string& message) const {
  for (const LogLine& line : Lines()) {
    if (line.level == level && line.message == message) return true;
  }
  return false;
}

std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t LogCapture::Count(const std::string& needle) const {
  const std::string text = Text();
  size_t count = 0;
  // Resuming past the whole match makes "aa" count twice in "aaaa", not three times.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

void LogCapture::Clear() { std::ofstream(path_, std::ios::trunc); }

}  // namespace zelvor::test_support
