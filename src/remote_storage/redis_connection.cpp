#include "remote_storage/redis_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string SystemError(int error) { return std::strerror(error); }

// The socket blocks, so a read or write that would block means its time limit expired.
int TimedOutAsEtimedout(int error) { return error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error; }

// Each read and write on `fd` waits at most `limit`; 0 waits without limit.
void SetSocketTimeLimit(int fd, std::chrono::milliseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Waits for a non-blocking connect on `fd` to finish; returns 0 or the errno of the failure.
int FinishConnect(int fd, std::optional<std::chrono::milliseconds> limit) {
  pollfd waiting{fd, POLLOUT, 0};
  const int timeout_ms = limit ? static_cast<int>(limit->count()) : -1;
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// The failure of a TLS call that returned `result` (errno cleared before the call): OpenSSL's
// text when it queued one, else the socket's (a reset or closed connection queues no TLS
// error), else whether the server had closed the TLS session.
std::string TlsFailure(SSL* tls, int result) {
  const int saved_errno = errno;
  if (ERR_peek_error() != 0) return OpenSslError();
  if (saved_errno != 0) return SystemError(saved_errno);
  return SSL_get_error(tls, result) == SSL_ERROR_ZERO_RETURN ? "Server closed the connection" : OpenSslError();
}

// The TLS layer's transport: the connection's socket, written with MSG_NOSIGNAL. OpenSSL's
// own socket BIO writes with write(), which raises SIGPIPE once the server has closed the
// connection, and SIGPIPE's default action ends the process; here the write fails with
// EPIPE instead. The socket blocks, so no call asks to be retried; the BIO does not own it.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int SocketWrite(BIO* bio, const char* data, int length) {
  ssize_t written = 0;
  do {
    written = ::send(SocketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) errno = TimedOutAsEtimedout(errno);
  return static_cast<int>(written);
}

int SocketRead(BIO* bio, char* data, int length) {
  ssize_t received = 0;
  do {
    received = ::recv(SocketOf(bio), data, static_cast<size_t>(length), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) errno = TimedOutAsEtimedout(errno);
  // Tells OpenSSL that the server closed the socket (not a failed read), so that it names
  // a close without TLS's own closing message.
  if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(received);
}

long SocketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* NoSignalSocket() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    if (made == nullptr || BIO_meth_set_write(made, SocketWrite) != 1 || BIO_meth_set_read(made, SocketRead) != 1 ||
        BIO_meth_set_ctrl(made, SocketControl) != 1) {
      BIO_meth_free(made);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return made;
  }();
  return method;
}

// A key file protected by a passphrase made OpenSSL ask for the passphrase on the terminal, or
// read it from standard input where there is none: opening a store waited for input that was
// never meant for it, or took the program's own. The stores have no passphrase to give (this
// one is empty), so such a key fails to load ("bad decrypt").
int NoPassphrase(char*, int, int, void*) { return 0; }

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

RedisConnection::RedisConnection(const std::string& host, int port,
                                 std::optional<std::chrono::milliseconds> connect_limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  if (resolved != 0) throw std::runtime_error(gai_strerror(resolved));
  int last_error = ECONNREFUSED;
  for (addrinfo* address = addresses; address != nullptr && fd_ < 0; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int error = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) error = FinishConnect(fd, connect_limit);
    if (error != 0) {
      last_error = error;
      ::close(fd);
      continue;
    }
    // From here on the socket blocks, each read and write within the connect limit until
    // LiftTimeLimit.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (connect_limit) SetSocketTimeLimit(fd, *connect_limit);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    fd_ = fd;
  }
  ::freeaddrinfo(addresses);
  if (fd_ < 0) throw std::runtime_error(SystemError(last_error));
  reader_ = redisReaderCreate();
  if (reader_ == nullptr) {
    ::close(fd_);
    throw std::bad_alloc();
  }
}

RedisConnection::~RedisConnection() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
  if (fd_ >= 0) ::close(fd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

void RedisConnection::LiftTimeLimit() { SetSocketTimeLimit(fd_, std::chrono::milliseconds(0)); }

void RedisConnection::StartTls(const std::string& host, const RedisTlsSettings& settings) {
  ERR_clear_error();
  tls_context_ = SSL_CTX_new(TLS_client_method());
  if (tls_context_ == nullptr) throw std::runtime_error("Failed to create Redis SSL context: " + OpenSslError());
  SSL_CTX_set_min_proto_version(tls_context_, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(tls_context_, NoPassphrase);
  const auto context_failure = [](const std::string& what) {
    return std::runtime_error("Failed to create Redis SSL context: " + what + ": " + OpenSslError());
  };
  if (!settings.ca_file.empty() || !settings.ca_directory.empty()) {
    if (SSL_CTX_load_verify_locations(tls_context_, settings.ca_file.empty() ? nullptr : settings.ca_file.c_str(),
                                      settings.ca_directory.empty() ? nullptr : settings.ca_directory.c_str()) != 1) {
      throw context_failure("Invalid CA certificate file or folder");
    }
  } else if (settings.verify_peer && settings.default_trust) {
    SSL_CTX_set_default_verify_paths(tls_context_);
  }
  if (!settings.cert_file.empty() && SSL_CTX_use_certificate_chain_file(tls_context_, settings.cert_file.c_str()) != 1) {
    throw context_failure("Invalid client certificate");
  }
  if (!settings.key_file.empty() &&
      SSL_CTX_use_PrivateKey_file(tls_context_, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw context_failure("Invalid client private key");
  }
  SSL_CTX_set_verify(tls_context_, settings.verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  tls_ = SSL_new(tls_context_);
  const BIO_METHOD* transport_method = NoSignalSocket();
  BIO* transport = transport_method != nullptr ? BIO_new(transport_method) : nullptr;
  if (tls_ == nullptr || transport == nullptr) {
    BIO_free(transport);
    throw std::runtime_error("Failed to initiate SSL connection to Redis: " + OpenSslError());
  }
  BIO_set_data(transport, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  BIO_set_init(transport, 1);
  SSL_set_bio(tls_, transport, transport);  // tls_ owns the BIO from here on
  const bool ip = IsIpAddress(host);
  if (!ip) SSL_set_tlsext_host_name(tls_, host.c_str());
  if (settings.verify_peer) {
    const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), host.c_str())
                         : SSL_set1_host(tls_, host.c_str());
    if (named != 1) throw std::runtime_error("Failed to initiate SSL connection to Redis: invalid host " + host);
  }
  errno = 0;
  if (const int connected = SSL_connect(tls_); connected != 1) {
    const long verified = SSL_get_verify_result(tls_);
    const std::string reason =
        verified != X509_V_OK ? std::string(X509_verify_cert_error_string(verified)) : TlsFailure(tls_, connected);
    ERR_clear_error();
    throw std::runtime_error("Failed to initiate SSL connection to Redis: " + reason);
  }
}

void RedisConnection::Fail(const std::string& text) {
  if (error_.empty()) error_ = text.empty() ? "Unknown error" : text;
}

int RedisConnection::AppendFormatted(char* command, long long length) {
  const std::unique_ptr<char, void (*)(char*)> owned(command, redisFreeCommand);
  // The stores' formats are fixed and valid, so hiredis fails here only for want of memory
  // (it gives the same -1 for both). Nothing of the command was queued and the connection is
  // as it was, so this is an allocation failure of this call, not an error of the connection.
  if (length < 0 || command == nullptr) throw std::bad_alloc();
  output_.append(command, static_cast<size_t>(length));
  ++unsent_;
  return REDIS_OK;
}

int RedisConnection::AppendCommand(const char* format, ...) {
  if (HasError()) return REDIS_ERR;
  char* command = nullptr;
  va_list arguments;
  va_start(arguments, format);
  const long long length = redisvFormatCommand(&command, format, arguments);
  va_end(arguments);
  return AppendFormatted(command, length);
}

int RedisConnection::AppendCommandArgv(int argc, const char** argv, const size_t* lengths) {
  if (HasError()) return REDIS_ERR;
  char* command = nullptr;
  const long long length = redisFormatCommandArgv(&command, argc, argv, lengths);
  return AppendFormatted(command, length);
}

bool RedisConnection::Flush() {
  size_t sent = 0;
  while (sent < output_.size()) {
    const size_t remaining = output_.size() - sent;
    ssize_t written = 0;
    if (tls_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      written = SSL_write(tls_, output_.data() + sent, static_cast<int>(std::min<size_t>(remaining, 1 << 30)));
      if (written <= 0) {
        Fail("TLS write failed: " + TlsFailure(tls_, static_cast<int>(written)));
        return false;
      }
    } else {
      written = ::send(fd_, output_.data() + sent, remaining, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        Fail(SystemError(TimedOutAsEtimedout(errno)));
        return false;
      }
    }
    sent += static_cast<size_t>(written);
  }
  in_flight_ += unsent_;
  ForgetQueue();
  return true;
}

void RedisConnection::ForgetQueue() {
  // Frees the buffer, not only its contents: it held a whole batch, values included, and
  // would otherwise stay that large for as long as the connection lives.
  std::string().swap(output_);
  unsent_ = 0;
}

bool RedisConnection::ReadMore() {
  char buffer[kReadChunk];
  ssize_t received = 0;
  if (tls_ != nullptr) {
    ERR_clear_error();
    errno = 0;
    received = SSL_read(tls_, buffer, sizeof(buffer));
    if (received <= 0) {
      const int reason = SSL_get_error(tls_, static_cast<int>(received));
      Fail(reason == SSL_ERROR_ZERO_RETURN ? "Server closed the connection"
                                           : "TLS read failed: " + TlsFailure(tls_, static_cast<int>(received)));
      return false;
    }
  } else {
    do {
      received = ::recv(fd_, buffer, sizeof(buffer), 0);
    } while (received < 0 && errno == EINTR);
    if (received == 0) {
      Fail("Server closed the connection");
      return false;
    }
    if (received < 0) {
      Fail(SystemError(TimedOutAsEtimedout(errno)));
      return false;
    }
  }
  if (redisReaderFeed(reader_, buffer, static_cast<size_t>(received)) != REDIS_OK) {
    Fail(reader_->errstr);
    return false;
  }
  return true;
}

int RedisConnection::GetReply(RedisReply& reply) {
  reply.reset();
  if (HasError()) return REDIS_ERR;
  void* next = nullptr;
  if (redisReaderGetReply(reader_, &next) != REDIS_OK) {
    Fail(reader_->errstr);
    return REDIS_ERR;
  }
  if (next == nullptr) {
    if (!Flush()) return REDIS_ERR;
    while (next == nullptr) {
      if (!ReadMore()) return REDIS_ERR;
      if (redisReaderGetReply(reader_, &next) != REDIS_OK) {
        Fail(reader_->errstr);
        return REDIS_ERR;
      }
    }
  }
  reply.reset(static_cast<redisReply*>(next));
  if (in_flight_ > 0) --in_flight_;
  return REDIS_OK;
}

void RedisConnection::DiscardUnanswered() {
  ForgetQueue();
  while (in_flight_ > 0) {
    RedisReply ignored;
    if (GetReply(ignored) != REDIS_OK) return;
  }
}

RedisReply RedisConnection::Command(const char* format, ...) {
  RedisReply reply;
  if (HasError()) return reply;
  char* command = nullptr;
  va_list arguments;
  va_start(arguments, format);
  const long long length = redisvFormatCommand(&command, format, arguments);
  va_end(arguments);
  if (AppendFormatted(command, length) != REDIS_OK) return reply;
  GetReply(reply);
  return reply;
}

RedisReply RedisConnection::CommandArgv(int argc, const char** argv, const size_t* lengths) {
  RedisReply reply;
  if (AppendCommandArgv(argc, argv, lengths) == REDIS_OK) GetReply(reply);
  return reply;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
