// Tests that need a second process run one test of their own binary again: the parent starts
// a copy of the binary with only the child's test selected and a few environment variables
// that tell the child what to do; the child's test skips itself when they are absent, so a
// normal run of the binary does nothing in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelvor::test_support {

// Starts this binary again running only `test_name` ("Suite.Test"), with this process's
// environment plus `environment` ("NAME=value" entries, which replace inherited ones of the
// same name). The child's id, or -1 when it could not be started. Standard output and error are shared with this process.
[[nodiscard]] pid_t StartTestInChild(const std::string& test_name, const std::vector<std::string>& environment);

// Waits for `child` to end. Empty when it exited with status 0, else what happened to it.
[[nodiscard]] std::string WaitForChild(pid_t child);

}  // namespace zelvor::test_support
