/*
 * Gives each test its own temporary directory, certificate bundle and loopback server, and turns
 * recorded requests back into JSON events. The constructor writes the root certificate to the
 * bundle before it issues the server's identity from the same authority, so a client configured
 * through Settings() can verify the server. DeliveredEvents() builds on EventsOf() to collect what
 * the server accepted.
 */
#include "telemetry_test_support.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace zelvor::testutil {

namespace fs = std::filesystem;

LoopbackTelemetry::LoopbackTelemetry(bool listen_now) {
  // mkdtemp replaces the six X's in place, hence a mutable std::string and not a temporary.
  std::string pattern = (fs::temp_directory_path() / "zelvor_telemetry_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  bundle_ = dir_ / "test-ca.pem";
  authority_.WriteBundle(bundle_);
  server_ = std::make_unique<TelemetryTestServer>(authority_.Issue("IP:127.0.0.1"), listen_now);
}

LoopbackTelemetry::~LoopbackTelemetry() {
  // The server goes before the directory. The error_code overload then keeps a failed removal from
  // throwing out of the destructor.
  server_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

internal::TelemetrySettings LoopbackTelemetry::Settings() const {
  internal::TelemetrySettings settings;
  settings.endpoint = server_->Endpoint();
  settings.ca_bundle = bundle_.string();
  settings.backoff_unit = std::chrono::milliseconds(1);
  settings.flush_period = std::chrono::hours(1);
  return settings;
}

std::vector<nlohmann::json> EventsOf(const RecordedRequest& request) {
  return nlohmann::json::parse(request.body).at("events").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> DeliveredEvents(const std::vector<RecordedRequest>& requests) {
  std::vector<nlohmann::json> events;
  for (const RecordedRequest& request : requests) {
    // A batch answered 503 and then 200 on a second attempt is counted once.
    if (request.status < 200 || request.status > 299) continue;
    for (nlohmann::json& event : EventsOf(request)) events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace zelvor::testutil
