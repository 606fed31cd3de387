// What the telemetry tests share: a test certificate authority with its bundle file, a
// loopback server holding a certificate for 127.0.0.1, and settings that reach that server
// with millisecond back-off and no periodic flush.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/telemetry_settings.h"
#include "telemetry_test_server.h"
#include "test_certificates.h"

namespace zelvor::testutil {

class LoopbackTelemetry {
 public:
  explicit LoopbackTelemetry(bool listen_now = true);
  ~LoopbackTelemetry();

  // Endpoint and bundle of this server; back-off of 1 ms; periodic flush after an hour.
  internal::TelemetrySettings Settings() const;

  TelemetryTestServer& server() { return *server_; }
  const TestCertificateAuthority& authority() const { return authority_; }
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path bundle_;
  TestCertificateAuthority authority_;
  std::unique_ptr<TelemetryTestServer> server_;
};

// The "events" array of a request body.
std::vector<nlohmann::json> EventsOf(const RecordedRequest& request);
// The events of every request the server answered with 2xx, in arrival order.
std::vector<nlohmann::json> DeliveredEvents(const std::vector<RecordedRequest>& requests);
// Standard-error text split into lines (without the line ends).
std::vector<std::string> Lines(const std::string& text);

}  // namespace zelvor::testutil
