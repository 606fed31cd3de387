#include "remote_storage/redis_connection.h"

#include <gtest/gtest.h>

#include <string>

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

// Commands whose replies a caller gave up on, sent or not, never answer a later command.
TEST(RedisConnectionTest, DiscardedCommandsLeaveTheNextReplyToTheNextCommand) {
  SKIP_WITHOUT_SERVICE(kRedis);
  RedisConnection connection("127.0.0.1", PortOf(RequireTestService(kRedis)), std::nullopt);
  const struct {
    const char* label;
    int replies_read;  // before giving up; the first read sends every queued command
  } cases[] = {{"none sent", 0}, {"sent, one reply read", 1}, {"sent, all but one read", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* message : {"one", "two", "three"}) {
      ASSERT_EQ(connection.AppendCommand("ECHO %s", message), REDIS_OK);
    }
    for (int i = 0; i < c.replies_read; ++i) {
      internal::backing_store::RedisReply reply;
      ASSERT_EQ(connection.GetReply(reply), REDIS_OK);
    }
    connection.DiscardUnanswered();
    const internal::backing_store::RedisReply reply = connection.Command("ECHO %s", "next");
    ASSERT_NE(reply, nullptr) << connection.ErrorText();
    EXPECT_EQ(std::string(reply->str, reply->len), "next");
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
