#include "remote_storage/redis_connection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "redis_test_support.h"
#include "support/thrown_message.h"
#include "support/unique_index_name.h"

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

// The test client key, written to `path` encrypted under `passphrase`.
void WriteEncryptedClientKey(const std::string& path, const std::string& passphrase) {
  FILE* in = std::fopen((RequireTestService(kCerts) + "/client.key").c_str(), "r");
  ASSERT_NE(in, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(key, nullptr);
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(PEM_write_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(passphrase.c_str())),
            1);
  std::fclose(out);
  EVP_PKEY_free(key);
}

// A client key protected by a passphrase fails to load. OpenSSL used to ask for the passphrase
// on the terminal, or read it from standard input where there is none, so opening a store
// waited for input that was never meant for it, or took the program's own.
TEST(RedisConnectionTest, APassphraseProtectedKeyFailsWithoutReadingStandardInput) {
  SKIP_WITHOUT_SERVICE(kRedisTls);
  const zelvor::test_support::ScratchDirectory folder;
  const std::string key = folder.str() + "/client.key", passphrase = "secret\n";
  WriteEncryptedClientKey(key, "secret");
  ASSERT_FALSE(HasFatalFailure());

  // Standard input holds the passphrase, as a program's input might.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], passphrase.data(), passphrase.size()), static_cast<ssize_t>(passphrase.size()));
  ::close(input[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(input[0], STDIN_FILENO);

  RedisTlsSettings settings;
  settings.cert_file = RequireTestService(kCerts) + "/client.crt";
  settings.key_file = key;
  RedisConnection connection("127.0.0.1", PortOf(RequireTestService(kRedisTls)), std::nullopt);
  const std::string text =
      zelvor::test_support::ThrownMessage<std::exception>([&] { connection.StartTls("127.0.0.1", settings); });

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  char left[16] = {};
  const ssize_t unread = ::read(input[0], left, sizeof(left));
  ::close(input[0]);
  EXPECT_EQ(text.rfind("Failed to create Redis SSL context: Invalid client private key: ", 0), 0u) << text;
  EXPECT_EQ(std::string(left, unread > 0 ? static_cast<size_t>(unread) : 0), passphrase);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
