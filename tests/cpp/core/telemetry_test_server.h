// A loopback HTTPS server for telemetry tests: it records every request and answers each one
// with the next status of a script (204 once the script is used up).
//
// It binds 127.0.0.1 on a free port when constructed. Until Listen() the port is bound but
// not listening, so connections to it are refused: a test can turn an unreachable endpoint
// into a working one at the same address. One connection is served at a time, each closed
// after its response.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_certificates.h"

namespace zelvor::testutil {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::string> header_lines;  // as received, without the line ends
  std::string body;
  int status = 0;  // what the server answered
};

class TelemetryTestServer {
 public:
  explicit TelemetryTestServer(const ServerIdentity& identity, bool listen_now = true);
  ~TelemetryTestServer();
  TelemetryTestServer(const TelemetryTestServer&) = delete;
  TelemetryTestServer& operator=(const TelemetryTestServer&) = delete;

  void Listen();
  // Statuses of the next responses, in order.
  void ScriptStatuses(const std::vector<int>& statuses);

  // "https://127.0.0.1:<port>"
  std::string Endpoint() const;

  // Waits until at least `count` requests arrived or `timeout` passed; returns all so far.
  std::vector<RecordedRequest> WaitForRequests(size_t count,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<RecordedRequest> Requests();
  // Connections accepted so far, whether or not a request followed.
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void HandleConnection(int fd);
  int NextStatus();

  SSL_CTX* context_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<int> statuses_;               // guarded by mutex_
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
};

}  // namespace zelvor::testutil
