// Where and how often telemetry is delivered.
//
// Real clients use ForThisBuild(). The other values exist so that tests can run the real
// delivery path (libcurl, sockets, TLS) against a loopback server with a test certificate
// authority, and with shorter waits.
#pragma once

#include <chrono>
#include <string>

namespace zelvor::internal {

struct TelemetrySettings {
  // Scheme, host and optional port of the telemetry service, without a path, e.g.
  // "https://telemetry.example.com". Only HTTPS is used. Empty: nothing goes over the network;
  // flushes gather their events and drop them as if delivered.
  std::string endpoint;
  // Trusted certificates (a PEM file). Empty: the first readable system bundle.
  std::string ca_bundle;
  // The sender waits 1 unit after a failed first attempt and 2 units after the second.
  std::chrono::milliseconds backoff_unit{1000};
  // Time between the end of one periodic flush and the start of the next.
  std::chrono::milliseconds flush_period{10000};

  // The endpoint fixed when the library was built (the CMake cache variable
  // ZELVOR_TELEMETRY_ENDPOINT, empty unless set) with the default bundle and timings.
  static TelemetrySettings ForThisBuild();
};

}  // namespace zelvor::internal
