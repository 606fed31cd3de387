// SilentServer: a loopback server that accepts connections and never answers, for the time
// limits of setting a connection up. A plain Redis port asked for TLS mostly acts so: it
// waits for the end of a line the handshake lacks.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing_support {

class SilentServer {
 public:
  // Each connection, one at a time, is read and held until the client leaves or `hold` has
  // passed, then closed.
  explicit SilentServer(std::chrono::milliseconds hold)
      : server_(4, [hold](int listener) {
          for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0; ::close(client)) {
            const auto end = std::chrono::steady_clock::now() + hold;
            for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
              pollfd waiting{client, POLLIN, 0};
              const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
              if (::poll(&waiting, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
              char ignored[4096];
              if (::recv(client, ignored, sizeof(ignored), 0) <= 0) break;
            }
          }
        }) {}

  int port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

// What one connection attempt against a silent server threw, and how long it took.
struct SilentServerAttempt {
  std::string error;
  std::chrono::steady_clock::duration waited;
};

// Runs attempt(i, port) for i below `count` all at once, each against a SilentServer of its own
// that holds a connection for `hold`, so that a test waits a time limit once for all its cases.
// Each attempt must throw.
inline std::vector<SilentServerAttempt> AttemptsAgainstSilentServers(
    size_t count, std::chrono::milliseconds hold, const std::function<void(size_t, int)>& attempt) {
  std::vector<std::unique_ptr<SilentServer>> servers;
  std::vector<std::future<SilentServerAttempt>> running;
  for (size_t i = 0; i < count; ++i) {
    servers.push_back(std::make_unique<SilentServer>(hold));
    running.push_back(std::async(std::launch::async, [&attempt, i, port = servers.back()->port()] {
      const auto start = std::chrono::steady_clock::now();
      std::string error = zelvor::test_support::ThrownMessage<std::exception>([&] { attempt(i, port); });
      return SilentServerAttempt{std::move(error), std::chrono::steady_clock::now() - start};
    }));
  }
  std::vector<SilentServerAttempt> attempts;
  for (auto& outcome : running) attempts.push_back(outcome.get());
  return attempts;
}

}  // namespace zelvor_encrypted_index::testing_support
