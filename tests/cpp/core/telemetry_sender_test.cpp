/*
 * Sends batches through a TelemetrySender to a loopback HTTPS server and checks both ends: the
 * requests the server recorded and the lines the sender wrote to stderr. Each test builds its own
 * LoopbackTelemetry, takes the sender's settings from it, and changes only the setting under test.
 * SendEvents returns after its last attempt, so results can be read straight after the call.
 * Statuses have to be scripted before the send that should receive them, and stderr capture has to
 * start before it.
 */
#include "core/telemetry_sender.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "telemetry_test_support.h"

namespace zelvor::internal {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zelvor::testutil::Lines;
using zelvor::testutil::LoopbackTelemetry;
using zelvor::testutil::RecordedRequest;
using zelvor::testutil::TelemetryTestServer;

// The outer braces are the vector and the next pair is its single element; a list of string-keyed
// pairs becomes a JSON object, here {"count":1,"type":"get"}.
const std::vector<nlohmann::json> kOneEvent = {{{"type", "get"}, {"count", 1}}};

// Builds the complete stderr output of a send that fails on all three attempts: "[Telemetry] HTTP
// error " and "503" give "[Telemetry] HTTP error 503 on attempt 1", then the same for 2 and 3.
// Comparing the whole list also catches a missing or a fourth attempt.
std::vector<std::string> AttemptLines(const std::string& prefix, const std::string& what) {
  std::vector<std::string> lines;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    lines.push_back(prefix + what + " on attempt " + std::to_string(attempt));
  }
  return lines;
}

TEST(TelemetrySenderTest, PostsToEventsPathWithExactHeadersAndCompactBody) {
  struct Case {
    std::string api_key;
    std::string expected_key_line;
  };
  // An empty key is still sent: a header with an empty value, not a missing header.
  for (const Case& c : {Case{"k3y-ABC_123", "x-api-key: k3y-ABC_123"}, Case{"", "x-api-key:"}}) {
    SCOPED_TRACE("key '" + c.api_key + "'");
    LoopbackTelemetry loopback;
    TelemetrySender sender(c.api_key, loopback.Settings());
    // Keys are deliberately out of order here: nlohmann::json keeps object keys sorted, so "type"
    // is written first but appears last in the expected body. The order of the events themselves
    // is kept.
    const std::vector<nlohmann::json> events = {
        {{"type", "upsert"}, {"count", 35}, {"timestamp", 17}},
        {{"description", "d"}, {"type", "error"}},
    };
    CaptureStderr();
    EXPECT_TRUE(sender.SendEvents(events));
    EXPECT_EQ(GetCapturedStderr(), "");

    const std::vector<RecordedRequest> requests = loopback.server().Requests();
    // Must be an ASSERT: the checks below index requests[0], which does not exist if nothing
    // arrived.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/telemetry/events");
    const auto& headers = requests[0].header_lines;
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "Content-Type: application/json"), 1);
    // Counts by prefix, whatever the value, so a second key header with a different value would be
    // noticed; the next check then pins the value of the single one found.
    EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                            [](const std::string& line) { return line.rfind("x-api-key", 0) == 0; }),
              1);
    EXPECT_EQ(std::count(headers.begin(), headers.end(), c.expected_key_line), 1);
    EXPECT_EQ(requests[0].body,
              R"({"events":[{"count":35,"timestamp":17,"type":"upsert"},{"description":"d","type":"error"}]})");
  }
}

TEST(TelemetrySenderTest, TextIsSentAsUtf8AndInvalidUtf8IsReplacedNotRefused) {
  LoopbackTelemetry loopback;
  TelemetrySender sender("key", loopback.Settings());
  // "café ✓" as is; a two-byte character cut after its first byte; a stray 0xFF byte.
  const std::vector<nlohmann::json> events = {
      {{"d", "caf\xC3\xA9 \xE2\x9C\x93"}}, {{"d", "ab\xC3"}}, {{"d", "x\xFFy"}}};
  EXPECT_TRUE(sender.SendEvents(events));
  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The cut 0xC3 and the stray 0xFF each become EF BF BD, the UTF-8 form of U+FFFD, while the
  // valid text passes through byte for byte.
  EXPECT_EQ(requests[0].body,
            "{\"events\":[{\"d\":\"caf\xC3\xA9 \xE2\x9C\x93\"},{\"d\":\"ab\xEF\xBF\xBD\"},{\"d\":\"x\xEF\xBF\xBDy\"}]}");
}

TEST(TelemetrySenderTest, StatusDecidesDeliveryAndFailuresAreRetriedThreeTimes) {
  struct Case {
    int status;
    bool delivered;
  };
  LoopbackTelemetry loopback;
  TelemetrySender sender("key", loopback.Settings());
  // The server is shared by all cases and its request list only grows, so each case is judged by
  // the difference from the previous total.
  size_t requests_before = 0;
  // 299 and 300 sit on either side of the delivery boundary. 404 is retried just like 503.
  for (const Case& c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{300, false}, Case{404, false},
                        Case{503, false}}) {
    SCOPED_TRACE(c.status);
    // Scripts exactly as many statuses as the case should use: one for 200, three copies of 503
    // for a failure. A leftover would answer the first request of the next case.
    loopback.server().ScriptStatuses(std::vector<int>(c.delivered ? 1 : 3, c.status));
    CaptureStderr();
    EXPECT_EQ(sender.SendEvents(kOneEvent), c.delivered);
    const std::string err = GetCapturedStderr();
    const size_t requests_now = loopback.server().Requests().size();
    if (c.delivered) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(requests_now - requests_before, 1u);
    } else {
      EXPECT_EQ(Lines(err), AttemptLines("[Telemetry] HTTP error ", std::to_string(c.status)));
      EXPECT_EQ(requests_now - requests_before, 3u);
    }
    requests_before = requests_now;
  }
}

// The one test that keeps the real back-off of 1 s and then 2 s.
TEST(TelemetrySenderTest, DeliversOnThirdAttemptAfterRealBackoff) {
  LoopbackTelemetry loopback;
  TelemetrySettings settings = loopback.Settings();
  // Replaces the unit from the loopback settings, so the waits last 1 s after the first failure
  // and 2 s after the second.
  settings.backoff_unit = std::chrono::seconds(1);
  TelemetrySender sender("key", settings);
  loopback.server().ScriptStatuses({503, 503, 204});

  CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender.SendEvents(kOneEvent));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(GetCapturedStderr(), "[Telemetry] HTTP error 503 on attempt 1\n[Telemetry] HTTP error 503 on attempt 2\n");
  // The two waits add up to 3 s, which is the lower bound; the upper one leaves room for a slow
  // machine while still catching a far longer back-off.
  EXPECT_GE(elapsed, std::chrono::seconds(3));
  EXPECT_LT(elapsed, std::chrono::seconds(10));

  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 3u);
  // A retry has to carry the same payload as the first attempt.
  EXPECT_EQ(requests[0].body, requests[2].body);
}

TEST(TelemetrySenderTest, UnreachableEndpointGivesThreeCurlErrors) {
  // The port is bound but not listening, so each connection is refused at once rather than timing
  // out.
  LoopbackTelemetry loopback(/*listen_now=*/false);
  TelemetrySender sender("key", loopback.Settings());
  CaptureStderr();
  EXPECT_FALSE(sender.SendEvents(kOneEvent));
  EXPECT_EQ(Lines(GetCapturedStderr()),
            AttemptLines("[Telemetry] CURL error: ", curl_easy_strerror(CURLE_COULDNT_CONNECT)));
}

TEST(TelemetrySenderTest, RefusesServersItCannotVerifyAndPlainHttp) {
  struct Case {
    std::string name;
    std::string subject_alt_name;  // of the server's certificate
    bool trust_test_authority;
    std::string scheme;
    CURLcode error;
    // Three when every attempt gets as far as the TLS handshake, zero when curl rejects the scheme
    // before it opens a connection.
    int connections;
  };
  const std::vector<Case> cases = {
      // Peer verification: the system bundle does not hold the test authority.
      {"system bundle", "IP:127.0.0.1", false, "https", CURLE_PEER_FAILED_VERIFICATION, 3},
      // Host verification: a valid certificate, but for another name.
      {"other host", "DNS:other.invalid", true, "https", CURLE_PEER_FAILED_VERIFICATION, 3},
      // The account key never travels unencrypted.
      {"plain http", "IP:127.0.0.1", true, "http", CURLE_UNSUPPORTED_PROTOCOL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTelemetry loopback;
    // A second server presents the case's certificate, issued by the loopback's own authority.
    // Each of the first two cases thus has a single reason to fail: the issuer in one, the name in
    // the other.
    TelemetryTestServer server(loopback.authority().Issue(c.subject_alt_name));
    TelemetrySettings settings = loopback.Settings();
    settings.endpoint = c.scheme + server.Endpoint().substr(std::string("https").size());
    if (!c.trust_test_authority) settings.ca_bundle.clear();
    TelemetrySender sender("key", settings);

    CaptureStderr();
    EXPECT_FALSE(sender.SendEvents(kOneEvent));
    EXPECT_EQ(Lines(GetCapturedStderr()), AttemptLines("[Telemetry] CURL error: ", curl_easy_strerror(c.error)));
    // The client reached the server and hung up before sending anything: the refusal was
    // its own verification's.
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(TelemetrySenderTest, EmptyBatchOrEmptyEndpointSendsNothing) {
  LoopbackTelemetry loopback;
  TelemetrySender sender("key", loopback.Settings());
  TelemetrySettings no_endpoint = loopback.Settings();
  no_endpoint.endpoint.clear();
  TelemetrySender silent("key", no_endpoint);

  CaptureStderr();
  // Having nothing to send counts as success. This sender has a working endpoint, so only the
  // empty batch can keep it quiet; the other has an event, so only its empty endpoint can.
  EXPECT_TRUE(sender.SendEvents({}));
  EXPECT_TRUE(silent.SendEvents(kOneEvent));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(loopback.server().Requests().empty());
}

}  // namespace
}  // namespace zelvor::internal
