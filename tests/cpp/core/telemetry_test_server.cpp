/*
 * Runs a small HTTPS server on one background thread. The constructor prepares the TLS context and
 * binds a port, Listen() starts the thread, and Serve() accepts connections one after another,
 * passing each to HandleConnection(), which reads one request, records it and answers with the
 * next scripted status. The script and the recorded requests are shared with the test's thread
 * under mutex_, while the stop flag and the connection count are atomics.
 */
#include "telemetry_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace zelvor::testutil {
namespace {

constexpr int kDefaultStatus = 204;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("telemetry test server: ") + what + " failed");
}

// Reads until `text` holds `size` bytes or more; false when the peer stopped early.
bool ReadAtLeast(SSL* ssl, std::string& text, size_t size) {
  char buffer[16384];
  // The size includes what `text` already holds, so nothing is read if earlier reads brought
  // enough. The result may run past `size`, and callers cut out the part they need.
  while (text.size() < size) {
    const int n = SSL_read(ssl, buffer, sizeof(buffer));
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reads until the blank line that ends the headers; returns its position, or npos.
size_t ReadHeaders(SSL* ssl, std::string& text) {
  char buffer[16384];
  size_t end;
  // Searches the whole text after each read, because the four-byte terminator may be split between
  // two reads.
  while ((end = text.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof(buffer));
    if (n <= 0) return std::string::npos;
    text.append(buffer, static_cast<size_t>(n));
  }
  return end;
}

void WriteAll(SSL* ssl, const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); }

// Header names are case-insensitive in HTTP. The casts matter because std::tolower is undefined
// for negative char values.
bool StartsWithNoCase(const std::string& line, const std::string& prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

TelemetryTestServer::TelemetryTestServer(const ServerIdentity& identity, bool listen_now) {
  // A client that gives up mid-response must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  Check(context_ != nullptr, "SSL_CTX_new");
  Check(SSL_CTX_use_certificate(context_, identity.certificate.get()) == 1, "SSL_CTX_use_certificate");
  // Comes after the certificate, so that OpenSSL can reject a key that does not belong to it.
  Check(SSL_CTX_use_PrivateKey(context_, identity.key.get()) == 1, "SSL_CTX_use_PrivateKey");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(listen_fd_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one, for
  // Endpoint() to report.
  address.sin_port = 0;
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind");
  socklen_t length = sizeof(address);
  Check(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  port_ = ntohs(address.sin_port);
  if (listen_now) Listen();
}

// Joins before closing the socket and freeing the context, since the thread uses both until it
// ends. The join waits for a connection in progress.
TelemetryTestServer::~TelemetryTestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(context_);
}

// May run only once per server: assigning to a std::thread that is still joinable terminates the
// process. Call it only after constructing with listen_now false.
void TelemetryTestServer::Listen() {
  Check(::listen(listen_fd_, 16) == 0, "listen");
  thread_ = std::thread([this] { Serve(); });
}

void TelemetryTestServer::ScriptStatuses(const std::vector<int>& statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to the script, so statuses left from an earlier call are used first.
  statuses_.insert(statuses_.end(), statuses.begin(), statuses.end());
}

std::string TelemetryTestServer::Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> TelemetryTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if enough requests are already there. On a timeout the caller gets the shorter
  // list, so it has to check the size.
  arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<RecordedRequest> TelemetryTestServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Takes mutex_ itself, so it must be called without the lock held.
int TelemetryTestServer::NextStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (statuses_.empty()) return kDefaultStatus;
  const int status = statuses_.front();
  statuses_.pop_front();
  return status;
}

void TelemetryTestServer::Serve() {
  while (!stop_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 20 ms limit makes the loop look at stop_ regularly even when no client connects.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that refuses the certificate is included by the
    // time it reports its error.
    ++connections_;
    // A stalled client must not hold the test up.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    HandleConnection(fd);
    ::close(fd);
  }
}

void TelemetryTestServer::HandleConnection(int fd) {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) return;
  // The SSL object does not take ownership of the descriptor; Serve() closes it on every path.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string text;
  const size_t header_end = ReadHeaders(ssl, text);
  if (header_end != std::string::npos) {
    RecordedRequest request;
    size_t content_length = 0;
    bool expects_continue = false;
    size_t line_start = 0;
    bool first_line = true;
    // header_end is where the last header line ends, so after that line line_start is header_end +
    // 2 and the loop stops.
    while (line_start < header_end) {
      size_t line_end = text.find("\r\n", line_start);
      const std::string line = text.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      if (first_line) {
        const size_t space = line.find(' ');
        request.method = line.substr(0, space);
        // For "POST /v1/telemetry/events HTTP/1.1" the spaces are at 4 and 25, so the path is the
        // 20 characters from position 5.
        request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        first_line = false;
        continue;
      }
      request.header_lines.push_back(line);
      // 15 is the length of "content-length:"; strtoul skips the space after it. Without this
      // header the body is taken as empty.
      if (StartsWithNoCase(line, "content-length:")) content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (StartsWithNoCase(line, "expect: 100-continue")) expects_continue = true;
    }
    // Has to go out before the body is read, because the client may hold the body back until it
    // sees this reply.
    if (expects_continue) WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
    const size_t body_start = header_end + 4;
    if (ReadAtLeast(ssl, text, body_start + content_length)) {
      request.body = text.substr(body_start, content_length);
      // Taken only once the whole body is in, so a request that breaks off neither uses up a
      // status nor gets recorded.
      const int status = NextStatus();
      request.status = status;
      {
        // Recorded before the response is written: a client that has its answer can rely on
        // finding the request in Requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
      }
      arrived_.notify_all();
      // 204 and 304 responses carry no body by definition; the others send "ok", hence the length
      // of 2.
      const bool has_body = status != 204 && status != 304;
      WriteAll(ssl, "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nConnection: close\r\nContent-Length: " +
                        (has_body ? "2" : "0") + "\r\n\r\n" + (has_body ? "ok" : ""));
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace zelvor::testutil
