#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "encrypted/cache_encryptor.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {
namespace {

// Registered before OpenSSL's first use, so it runs after any exit handler OpenSSL adds.
void ExitWithOpenSslState() {
  unsigned char bytes[16];
  _exit(RAND_bytes(bytes, sizeof(bytes)) == 1 ? 0 : 3);
}

// Threads of OpenMP teams may still be ending, and running OpenSSL's per-thread clean-up,
// while the process exits; OpenSSL's global state must still be there for them.
TEST(OpenSslExitTest, StateOutlivesTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ExitWithOpenSslState);
        const AESEncryptor encryptor;
        const std::vector<uint8_t> plaintext(40, 7);
        if (!encryptor.encrypt(plaintext)) _exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
