// The message of the exception of type Exception that `body` throws; a test failure when it
// throws nothing (an exception of another type escapes and fails the test too).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zelvor::test_support {

template <typename Exception, typename Body>
std::string ThrownMessage(Body&& body) {
  try {
    body();
  } catch (const Exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

}  // namespace zelvor::test_support
