// Failures of the search code: each is written to the index side's current logger
// (zelvor::GetLogger) at ERROR before it is thrown.
#pragma once

#include <string>

namespace zelvor::search {

inline constexpr const char* kUnsupportedMetricMessage = "Unsupported distance metric.";

// Every algorithm family (training, code assignment, probing, ranking) switches on
// DistanceMetric in exactly one place; a value that names no metric ends up here. Throws
// std::runtime_error with kUnsupportedMetricMessage.
[[noreturn]] void FailUnsupportedMetric();

// Logs `logged`, then throws std::invalid_argument with `thrown` (several messages are thrown
// without the logged text's final full stop).
[[noreturn]] void FailInvalidArgument(const std::string& logged, const std::string& thrown);
[[noreturn]] inline void FailInvalidArgument(const std::string& message) { FailInvalidArgument(message, message); }

}  // namespace zelvor::search
