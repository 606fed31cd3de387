// RedisConnection: one connection to a Redis server, plain TCP or TLS, speaking RESP through
// hiredis's command formatter and reply reader over a socket of our own.
//
// Commands are queued into an output buffer (Append*) and sent with the first GetReply, so a
// batch costs one exchange; Command* is Append* followed by GetReply. Replies are hiredis
// reply objects, owned by the caller (RedisReply frees them).
//
// Errors are sticky, as in hiredis: the first I/O, TLS or protocol failure puts the
// connection in an error state with a text; every later call then fails at once (a null
// reply, or REDIS_ERR) until ClearError. The connection never reconnects. The connect limit
// bounds the TCP connection and, until LiftTimeLimit, each read and write ("Connection timed
// out"), so that setting the connection up (TLS handshake, first replies) cannot wait forever
// on a server that accepts and stays silent; after LiftTimeLimit reads and writes wait as
// long as it takes.
//
// Thread rules: one thread at a time (the stores hold their mutex around every use).
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zelvor_encrypted_index::internal::backing_store {

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// The bytes of a string, status or error reply.
inline std::string ReplyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

// How long the stores and the lister wait for a server to accept the connection and, while
// they set it up, for each read and write.
inline constexpr std::chrono::seconds kRedisConnectLimit{5};

// What TLS needs besides the socket. Empty strings mean "not given".
struct RedisTlsSettings {
  std::string ca_file;         // trusted CA certificates (PEM file)
  std::string ca_directory;    // trusted CA certificates (hashed folder)
  std::string cert_file;       // client certificate chain
  std::string key_file;        // client private key
  bool verify_peer = false;    // check the server's chain and its name against the host
  bool default_trust = false;  // with verify_peer and no CA given: OpenSSL's default store
                               // (which honours SSL_CERT_FILE and SSL_CERT_DIR)
};

class RedisConnection {
 public:
  // Connects to host:port (any address family getaddrinfo gives), waiting at most
  // `connect_limit` when given, which then bounds each read and write as well until
  // LiftTimeLimit. Throws std::runtime_error with the failure's text ("Connection refused",
  // "Connection timed out", the resolver's text).
  RedisConnection(const std::string& host, int port, std::optional<std::chrono::milliseconds> connect_limit);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Runs the TLS handshake over the open socket; the server name (SNI and, when verifying,
  // the name checked) is `host`. Throws std::runtime_error "Failed to create Redis SSL
  // context: " + OpenSSL's text when the certificates or keys cannot be loaded (a key protected
  // by a passphrase cannot: nothing asks for one), and "Failed to initiate SSL connection to
  // Redis" (+ ": " + the reason) when the handshake fails.
  void StartTls(const std::string& host, const RedisTlsSettings& settings);

  // Queue one command (printf-like with hiredis's %s and %b, or an argument vector).
  // REDIS_ERR when the connection is in error; std::bad_alloc when hiredis cannot format the
  // command (it cannot tell a refused format from a failed allocation; the formats used are
  // valid), which leaves the connection as it was.
  int AppendCommand(const char* format, ...);
  int AppendCommandArgv(int argc, const char** argv, const size_t* lengths);
  // Sends what is queued, then reads the next reply. REDIS_ERR (and no reply) on failure.
  int GetReply(RedisReply& reply);
  // Append + GetReply; a null reply on failure (std::bad_alloc as Append* throws it).
  RedisReply Command(const char* format, ...);
  RedisReply CommandArgv(int argc, const char** argv, const size_t* lengths);

  // Forgets the commands whose replies nobody will read (a batch that threw halfway): what
  // is still queued is dropped unsent, and the replies of what was sent are read and thrown
  // away, so the next command gets its own reply. A reply that cannot be read leaves the
  // connection in the error state.
  void DiscardUnanswered();

  // From here on reads and writes wait without limit (commands may take long).
  void LiftTimeLimit();

  [[nodiscard]] bool HasError() const { return !error_.empty(); }
  [[nodiscard]] const std::string& ErrorText() const { return error_; }
  // Leaves the error state; what was queued or half-read stays as it is.
  void ClearError() { error_.clear(); }

 private:
  int AppendFormatted(char* command, long long length);
  bool Flush();
  // Empties the queue of unsent commands and releases its memory.
  void ForgetQueue();
  bool ReadMore();
  void Fail(const std::string& text);

  int fd_ = -1;
  SSL_CTX* tls_context_ = nullptr;
  SSL* tls_ = nullptr;
  redisReader* reader_ = nullptr;
  std::string output_;    // queued commands not yet sent
  size_t unsent_ = 0;     // commands in output_
  size_t in_flight_ = 0;  // commands sent whose replies have not been handed out
  std::string error_;   // empty while the connection is healthy
};

}  // namespace zelvor_encrypted_index::internal::backing_store
