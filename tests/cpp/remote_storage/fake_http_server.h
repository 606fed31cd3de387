// FakeHttpServer: an HTTP server on a loopback port that answers each connection's first
// request with the next scripted reply (raw bytes, headers included) and then closes it, for
// replies a real S3 server cannot be made to give (a body cut short, a reply that trickles in).
// It keeps the head of every request it received (request line and headers).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace zelvor_encrypted_index::testing_support {

// Reads from `client` until the end of a request's head; returns what arrived (the head and
// any body bytes after it), or less when the peer closes first.
inline std::string ReadRequestHead(int client) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t received = ::recv(client, chunk, sizeof(chunk), 0);
    if (received <= 0) break;
    request.append(chunk, static_cast<size_t>(received));
  }
  return request;
}

// How a reply goes out: all at once, or `bytes` at a time with `pause` before each further piece.
struct HttpPacing {
  size_t bytes = 0;  // 0: all at once
  std::chrono::milliseconds pause{0};
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::vector<std::string> replies, HttpPacing pacing = {})
      : replies_(std::move(replies)), pacing_(pacing), server_(4, [this](int listener) { Serve(listener); }) {}

  int port() const { return server_.port(); }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve(int listener) {
    for (const std::string& reply : replies_) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) return;
      const std::string request = ReadRequestHead(client);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
      }
      Send(client, reply);
      ::close(client);
    }
  }

  void Send(int client, std::string_view reply) const {
    const size_t piece = pacing_.bytes == 0 ? reply.size() : pacing_.bytes;
    for (size_t at = 0; at < reply.size(); at += piece) {
      if (at != 0) std::this_thread::sleep_for(pacing_.pause);
      const std::string_view part = reply.substr(at, std::min(piece, reply.size() - at));
      if (::send(client, part.data(), part.size(), MSG_NOSIGNAL) < 0) return;  // the client gave up
    }
  }

  std::vector<std::string> replies_;
  HttpPacing pacing_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  LoopbackServer server_;  // last: its thread reads the members above
};

}  // namespace zelvor_encrypted_index::testing_support
