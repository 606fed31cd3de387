#include "core/error_frame.h"

#include <exception>
#include <iostream>
#include <string>

#include "core/telemetry_aggregator.h"

namespace zelvor::internal {
namespace {

thread_local int exception_depth = 0;
thread_local bool error_reported = false;

// "Exception in <operation>: <what>", or "Unknown exception in <operation>".
std::string DescribeCurrentException(std::string_view operation) {
  try {
    throw;
  } catch (const std::exception& e) {
    return "Exception in " + std::string(operation) + ": " + e.what();
  } catch (...) {
    return "Unknown exception in " + std::string(operation);
  }
}

}  // namespace

ErrorFrameScope::ErrorFrameScope() : depth_at_entry_(exception_depth++) {}

ErrorFrameScope::~ErrorFrameScope() {
  exception_depth = depth_at_entry_;
  if (depth_at_entry_ == 0) error_reported = false;
}

void ReportCurrentException(std::string_view operation, TelemetryAggregator* telemetry) noexcept {
  try {
    const std::string description = DescribeCurrentException(operation);
    if (telemetry != nullptr && !error_reported) {
      error_reported = true;
      telemetry->RecordError(description);
    }
    std::cerr << ("[ERROR] " + description + "\n") << std::flush;
  } catch (...) {
    // Out of memory while reporting: the caller still receives the original exception.
  }
}

}  // namespace zelvor::internal
