// The servers scripts/test-services started for this test run.
//
// A service is looked up in the environment first (so a developer can point a test at a
// server of their own), then in the env file of the state folder ZELVOR_TEST_SERVICES.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelvor_encrypted_index::testing_support {

// The value of `name` (e.g. "ZELVOR_TEST_POSTGRES"), or nothing when that server is not running.
std::optional<std::string> TestService(const std::string& name);

// The value of `name`; throws std::runtime_error naming the service when it is not running.
std::string RequireTestService(const std::string& name);

}  // namespace zelvor_encrypted_index::testing_support

// Skips the current test, with a message, when the service is not running.
#define SKIP_WITHOUT_SERVICE(name)                                                   \
  do {                                                                               \
    if (!::zelvor_encrypted_index::testing_support::TestService(name)) {             \
      GTEST_SKIP() << (name) << " is not running (see scripts/test-services)";       \
    }                                                                                \
  } while (false)
