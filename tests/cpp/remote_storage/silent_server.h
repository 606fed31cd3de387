// SilentServer: a loopback server that accepts connections and never answers, for the time
// limits of setting a connection up. A plain Redis port asked for TLS mostly acts so: it
// waits for the end of a line the handshake lacks.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "loopback_server.h"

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

}  // namespace zelvor_encrypted_index::testing_support
