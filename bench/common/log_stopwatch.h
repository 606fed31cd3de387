// Splits the time of one call into phases by the INFO lines the library logs on its way,
// without timers inside the library: while a LogStopwatch lives, the logger writes INFO
// lines to std::cout, whose buffer is replaced by one that notes the steady-clock time at
// which each line is written (in the logging thread, under the logger's lock).
//
// Header-only. One stopwatch at a time; nothing else may write to std::cout meanwhile (the
// benchmarks print with printf). Logging costs a few microseconds a line, so a call timed
// this way runs slightly slower than a quiet one; compare phases with each other, and the
// sum with the quiet call.
#pragma once

#include <chrono>
#include <iostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"

namespace zelvor::bench {

class LogStopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Mark {
    Clock::time_point at;
    std::string message;  // the line without its "[date time][LEVEL] " prefix
  };

  // `logger` is set to INFO on the standard streams and put back to `quiet_level` afterwards.
  LogStopwatch(Logger& logger, std::string quiet_level) : logger_(logger), quiet_level_(std::move(quiet_level)) {
    previous_ = std::cout.rdbuf(&buffer_);
    logger_.Configure("info", false);
  }
  ~LogStopwatch() {
    logger_.Configure(quiet_level_, false);
    std::cout.rdbuf(previous_);
  }
  LogStopwatch(const LogStopwatch&) = delete;
  LogStopwatch& operator=(const LogStopwatch&) = delete;

  // Forgets the lines noted so far.
  void Clear() { buffer_.marks.clear(); }
  const std::vector<Mark>& Marks() const { return buffer_.marks; }

  // The first line at or after `from` (an index into Marks()) that starts with `prefix` (or,
  // when `whole`, equals it): its time and index; {epoch, Marks().size()} when none does.
  std::pair<Clock::time_point, size_t> Find(const std::string& prefix, size_t from = 0, bool whole = false) const {
    for (size_t i = from; i < buffer_.marks.size(); ++i) {
      const std::string& message = buffer_.marks[i].message;
      if (whole ? message == prefix : message.rfind(prefix, 0) == 0) return {buffer_.marks[i].at, i};
    }
    return {Clock::time_point{}, buffer_.marks.size()};
  }

 private:
  class TimingBuffer : public std::streambuf {
   public:
    std::vector<Mark> marks;

   protected:
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      Append(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
      for (std::streamsize i = 0; i < count; ++i) Append(text[i]);
      return count;
    }

   private:
    void Append(char c) {
      if (c != '\n') {
        line_.push_back(c);
        return;
      }
      const size_t prefix_end = line_.find("] ");
      marks.push_back({Clock::now(), prefix_end == std::string::npos ? line_ : line_.substr(prefix_end + 2)});
      line_.clear();
    }
    std::string line_;
  };

  Logger& logger_;
  std::string quiet_level_;
  TimingBuffer buffer_;
  std::streambuf* previous_ = nullptr;
};

}  // namespace zelvor::bench
