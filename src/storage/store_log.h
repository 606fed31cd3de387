// Logging and failure helpers shared by the store classes.
//
// Every store logs through the encrypted layer's current logger. Texts that several stores
// share live here once, because callers (and the contract tests) compare them exactly.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/log_and_throw.h"

namespace zelvor_encrypted_index::internal::backing_store {

inline constexpr const char* kNoKeysForInsertion = "No keys provided for batch insertion";
inline constexpr const char* kKeyCountMismatch = "Mismatch between number of keys and batch size";
inline constexpr const char* kRowWidthMismatch = "Amount of data must be divisible by the size of each value";
inline constexpr const char* kNoKeysForDeletion = "No keys provided for batch deletion";
inline constexpr const char* kNoKeysForRetrieval = "No keys provided for batch retrieval";

inline void LogStore(zelvor::LogLevel level, const std::string& message) {
  encrypted_index::GetLogger().Log(level, message);
}
inline void LogInfo(const std::string& message) { LogStore(zelvor::LogLevel::INFO, message); }
inline void LogWarning(const std::string& message) { LogStore(zelvor::LogLevel::WARNING, message); }
inline void LogError(const std::string& message) { LogStore(zelvor::LogLevel::ERROR, message); }

// Logs `logged` at ERROR and throws std::invalid_argument(`thrown`).
[[noreturn]] inline void RefuseArgument(const std::string& logged, const std::string& thrown) {
  zelvor::LogAndThrow<std::invalid_argument>(encrypted_index::GetLogger(), logged, thrown);
}
[[noreturn]] inline void RefuseArgument(const std::string& text) { RefuseArgument(text, text); }

// Logs `text` at ERROR and throws std::runtime_error(text).
[[noreturn]] inline void FailOperation(const std::string& text) {
  zelvor::LogAndThrow<std::runtime_error>(encrypted_index::GetLogger(), text);
}

inline std::string VersionMismatchMessage(uint64_t expected, uint64_t current) {
  return "Version mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(current);
}

// Runs `body` inside the stores' operation handler: a std::exception is logged at ERROR as
// "Exception in <label>: <message>" and rethrown as std::runtime_error with that text, or,
// when `failure_prefix` is given, with failure_prefix + message. Anything that is not a
// std::exception passes unchanged.
template <typename Body>
auto RunGuarded(const char* label, Body&& body, const char* failure_prefix = nullptr) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    const std::string logged = std::string("Exception in ") + label + ": " + e.what();
    LogError(logged);
    if (failure_prefix != nullptr) throw std::runtime_error(failure_prefix + std::string(e.what()));
    throw std::runtime_error(logged);
  }
}

// As RunGuarded, but rethrows the original exception after the ERROR line.
template <typename Body>
auto RunLogged(const char* label, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    LogError(std::string("Exception in ") + label + ": " + e.what());
    throw;
  }
}

}  // namespace zelvor_encrypted_index::internal::backing_store
