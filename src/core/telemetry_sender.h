// TelemetrySender: posts batches of telemetry events to the telemetry service over HTTPS.
//
// Request: POST <endpoint>/v1/telemetry/events with the headers "Content-Type:
// application/json" and "x-api-key: <account key>" (sent with an empty value when the key is
// empty) and the compact body {"events":[...]}, non-ASCII text written as UTF-8 bytes. Text
// that is not valid UTF-8 (a description cut inside a character, raw bytes in an error
// message) is sent with U+FFFD in place of each bad sequence rather than failing the batch.
// A status from 200 to 299 means delivered; the response body is discarded.
//
// Thread safety: SendEvents may be called from several threads at once (the aggregator's
// worker and an index deletion). They share the handle one attempt at a time: the handle's
// mutex is held while an attempt is set up, performed and its status read, never during the
// back-off sleep.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "core/curl_global.h"
#include "core/telemetry_settings.h"

namespace zelvor::internal {

class TelemetrySender {
 public:
  static constexpr const char* kEventsPath = "/v1/telemetry/events";
  static constexpr int kMaxAttempts = 3;

  // Makes and sets up the libcurl handle: peer and host-name verification on, the CA bundle,
  // HTTPS only, 10 s per request and 5 s to connect. Throws std::runtime_error
  // "[Telemetry] Failed to initialize curl handle" when libcurl gives no handle, and the
  // error of EnsureCurlGlobalInit when libcurl cannot be initialised.
  TelemetrySender(const std::string& api_key, TelemetrySettings settings);
  TelemetrySender(const TelemetrySender&) = delete;
  TelemetrySender& operator=(const TelemetrySender&) = delete;

  // Delivers the events as one request, with up to three attempts. Transfer errors and
  // statuses outside 200-299 are written to stderr per attempt ("[Telemetry] CURL error: ..."
  // or "[Telemetry] HTTP error <status>", then " on attempt <n>"). Returns true when
  // delivered, when `events` is empty, and when the build has no endpoint (the events are
  // dropped); false after the third failure. Blocks for at most three request time-outs plus
  // the back-off. Throws only what building the body throws (std::bad_alloc).
  [[nodiscard]] bool SendEvents(std::span<const nlohmann::json> events);

 private:
  struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

  // The two request headers, the same for every request of this sender.
  static HeaderList MakeHeaders(const std::string& api_key);
  // One request; true when the service answered 200-299.
  bool Attempt(const std::string& body, int attempt);

  TelemetrySettings settings_;
  std::string url_;
  HeaderList headers_;  // read by libcurl during requests; outlives curl_
  std::mutex curl_mutex_;
  CurlEasyHandle curl_;  // guarded by curl_mutex_ after construction
};

// The libcurl write callback of the sender: accepts every byte and keeps nothing.
size_t DiscardResponseBody(char* data, size_t size, size_t count, void* user);

}  // namespace zelvor::internal
