// FakeHttpServer: an HTTP server on a loopback port that answers each connection's first
// request with the next scripted reply (raw bytes, headers included) and then closes it, for
// replies a real S3 server cannot be made to give (a body cut short). It keeps the head of
// every request it received (request line and headers).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace zelvor_encrypted_index::testing_support {

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::vector<std::string> replies)
      : replies_(std::move(replies)), server_(4, [this](int listener) { Serve(listener); }) {}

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
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t received = ::recv(client, chunk, sizeof(chunk), 0);
        if (received <= 0) break;
        request.append(chunk, static_cast<size_t>(received));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
      }
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::vector<std::string> replies_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  LoopbackServer server_;  // last: its thread reads the members above
};

}  // namespace zelvor_encrypted_index::testing_support
