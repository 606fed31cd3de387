/*
 * Turns a batch of events into one JSON body and posts it through a single long-lived libcurl
 * handle. The constructor sets the options that stay the same for the sender's life; each attempt
 * then sets the URL, body and headers again under the handle's mutex. SendEvents builds the body
 * once, so a retry sends identical bytes, uuids included. Failure comes back as false, leaving the
 * caller to keep the events.
 */
#include "core/telemetry_sender.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelvor::internal {
namespace {

constexpr long kRequestTimeoutSeconds = 10;
constexpr long kConnectTimeoutSeconds = 5;

// The first readable of the usual system bundles; empty leaves libcurl's built-in default.
std::string DefaultCaBundle() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
                           "/etc/ssl/cert.pem"}) {
    // Opening the file tests that this process can read it, not just that the path exists.
    if (std::ifstream(path).is_open()) return path;
  }
  return std::string();
}

// libcurl drops a header written as "name: " with nothing after the colon; "name;" is its
// form for a header whose value is empty.
std::string ApiKeyHeader(const std::string& api_key) {
  return api_key.empty() ? std::string("x-api-key;") : "x-api-key: " + api_key;
}

void WriteStderrLine(const std::string& text) { std::cerr << (text + "\n") << std::flush; }

}  // namespace

TelemetrySender::HeaderList TelemetrySender::MakeHeaders(const std::string& api_key) {
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Appending to a non-empty list returns the same head, so `headers` still owns both nodes; on
  // failure the list is untouched and is freed by the throw.
  if (!headers || curl_slist_append(headers.get(), ApiKeyHeader(api_key).c_str()) == nullptr) throw std::bad_alloc();
  return headers;
}

// libcurl aborts the transfer when the callback returns a count other than the one it was given.
size_t DiscardResponseBody(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

TelemetrySender::TelemetrySender(const std::string& api_key, TelemetrySettings settings)
    : settings_(std::move(settings)),
      url_(settings_.endpoint + kEventsPath),
      headers_(MakeHeaders(api_key)),
      curl_(MakeCurlEasyHandle()) {
  if (!curl_) throw std::runtime_error("[Telemetry] Failed to initialize curl handle");
  CURL* curl = curl_.get();
  const std::string ca_bundle = settings_.ca_bundle.empty() ? DefaultCaBundle() : settings_.ca_bundle;
  if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());  // libcurl copies it
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The account key travels in a header: never over plain HTTP, also not after a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Time-outs must not use signals: requests run on the worker and on callers' threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

bool TelemetrySender::SendEvents(std::span<const nlohmann::json> events) {
  // Without an endpoint, url_ is only a path, so this return must come before any attempt.
  if (events.empty() || settings_.endpoint.empty()) return true;
  nlohmann::json batch = nlohmann::json::array();
  for (const nlohmann::json& event : events) batch.push_back(event);
  const nlohmann::json request = {{"events", std::move(batch)}};
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (Attempt(body, attempt)) return true;
    // No wait follows the last attempt. With the default 1000 ms unit the waits are 1 s and 2 s,
    // so three timed-out requests block for about 33 s.
    if (attempt < kMaxAttempts) std::this_thread::sleep_for(settings_.backoff_unit * attempt);
  }
  return false;
}

bool TelemetrySender::Attempt(const std::string& body, int attempt) {
  std::lock_guard<std::mutex> lock(curl_mutex_);
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` must live until the perform call
  // returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardResponseBody);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());

  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    WriteStderrLine("[Telemetry] CURL error: " + std::string(curl_easy_strerror(result)) + " on attempt " +
                    std::to_string(attempt));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Any other status counts as failed and is retried, so a 401 also uses up all three attempts.
  if (status >= 200 && status <= 299) return true;
  WriteStderrLine("[Telemetry] HTTP error " + std::to_string(status) + " on attempt " + std::to_string(attempt));
  return false;
}

}  // namespace zelvor::internal
