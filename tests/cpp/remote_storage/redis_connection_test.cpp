#include "remote_storage/redis_connection.h"

#include <gtest/gtest.h>

#include "redis_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::RedisConnection;
using internal::backing_store::RedisTlsSettings;

// Once the server has closed the connection, a write to it fails with a text, plain or TLS:
// it must not raise SIGPIPE, whose default action ends the whole process.
TEST(RedisConnectionTest, WritesAfterTheServerClosedFailInsteadOfSignalling) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const char* service = tls ? kRedisTls : kRedis;
    SKIP_WITHOUT_SERVICE(service);
    RedisConnection connection("127.0.0.1", PortOf(RequireTestService(service)), std::nullopt);
    if (tls) connection.StartTls("127.0.0.1", RedisTlsSettings{});
    ASSERT_NE(connection.Command("QUIT"), nullptr) << connection.ErrorText();
    // The first writes may still reach the socket before the server's reset comes back;
    // later ones meet the closed connection.
    for (int attempt = 0; attempt < 5; ++attempt) {
      connection.ClearError();
      EXPECT_EQ(connection.Command("PING"), nullptr);
      EXPECT_FALSE(connection.ErrorText().empty());
    }
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
