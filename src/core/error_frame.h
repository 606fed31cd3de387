// ReportExceptions: the error-reporting frame around every public operation of the index
// front.
//
// The frame lets every exception through unchanged (same object, same type), but on its way
// out reports it: in every frame it crosses, one line "[ERROR] Exception in <operation>: <what>"
// (or "[ERROR] Unknown exception in <operation>" for anything not derived from
// std::exception) goes to stderr whatever the logger's settings; and once per failure the
// same text without "[ERROR] " is recorded with the telemetry aggregator. Frames nest (index
// loading runs the index constructor), so a thread-local depth and "already reported" flag
// make the innermost frame with an aggregator record a failure and the outer ones only
// print. The flag is cleared when the outermost frame on the thread ends, so the next
// top-level failure is recorded again. Reporting itself never throws.
//
// Thread safety: the frame's state is per thread; failures on different threads never
// suppress each other.
#pragma once

#include <string_view>
#include <utility>

namespace zelvor::internal {

class TelemetryAggregator;

// Counts one open frame on this thread for as long as it lives.
class ErrorFrameScope {
 public:
  ErrorFrameScope();
  ~ErrorFrameScope();
  ErrorFrameScope(const ErrorFrameScope&) = delete;
  ErrorFrameScope& operator=(const ErrorFrameScope&) = delete;

 private:
  int depth_at_entry_;
};

// Reports the exception being handled. REQUIRES: called inside a catch block.
void ReportCurrentException(std::string_view operation, TelemetryAggregator* telemetry) noexcept;

// Runs `body` and returns what it returns. `telemetry` may be null: the failure is then only
// printed, and an enclosing frame with an aggregator records it.
template <typename Body>
decltype(auto) ReportExceptions(std::string_view operation, TelemetryAggregator* telemetry, Body&& body) {
  ErrorFrameScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    ReportCurrentException(operation, telemetry);
    throw;
  }
}

}  // namespace zelvor::internal
