/*
 * Finds a test server's setting in the environment or, failing that, in the NAME=value lines of an
 * env file.
 */
#include "test_services.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zelvor_encrypted_index::testing_support {

std::optional<std::string> TestService(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  const char* state = std::getenv("ZELVOR_TEST_SERVICES");
  if (state == nullptr) return std::nullopt;
  // If the file cannot be opened, the loop reads nothing and the result is empty.
  std::ifstream env(std::string(state) + "/env");
  std::string line;
  while (std::getline(env, line)) {
    // The "=" must follow the name at once, or ZELVOR_TEST_S3 would match the line of
    // ZELVOR_TEST_S3_KEYS.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '=') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string RequireTestService(const std::string& name) {
  std::optional<std::string> value = TestService(name);
  if (!value) throw std::runtime_error(name + " is not running (see scripts/test-services)");
  return *value;
}

}  // namespace zelvor_encrypted_index::testing_support
