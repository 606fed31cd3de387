/*
 * Runs TelemetryAggregator against a loopback HTTP server and checks what the server receives.
 * RecordEvent adds to a counter per event type and RecordError remembers a text; a flush turns
 * both into one JSON batch and posts it, with up to three attempts. A batch that is not accepted
 * waits and goes out ahead of newer events. Flushes come from the test, from the aggregator's own
 * worker thread and from its destruction, so the tests also cover races between them. Several
 * tests fork, because a child inherits counts and handles but not the worker thread.
 */
#include "core/telemetry_aggregator.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telemetry_test_support.h"

namespace zelvor::internal {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zelvor::testutil::DeliveredEvents;
using zelvor::testutil::EventsOf;
using zelvor::testutil::Lines;
using zelvor::testutil::LoopbackTelemetry;
using zelvor::testutil::RecordedRequest;

// Whole seconds since the epoch, the same unit as the event timestamps it is compared with.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// (type, count) of every counter event, and the descriptions of the error events.
std::vector<std::pair<std::string, int64_t>> Counts(const std::vector<nlohmann::json>& events) {
  // Keeps the order of the events, so comparing the result also checks the order within a batch.
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const nlohmann::json& event : events) {
    if (event.at("type") != "error") counts.emplace_back(event.at("type"), event.at("count"));
  }
  return counts;
}
std::vector<std::string> Descriptions(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> descriptions;
  for (const nlohmann::json& event : events) {
    if (event.at("type") == "error") descriptions.push_back(event.at("description"));
  }
  return descriptions;
}

TEST(TelemetryAggregatorTest, FlushSendsCountersThenErrorsInFixedShapeAndResets) {
  LoopbackTelemetry loopback;
  TelemetryAggregator telemetry("key", loopback.Settings());
  telemetry.Flush();
  EXPECT_TRUE(loopback.server().Requests().empty()) << "nothing counted, nothing sent";

  // The two clock readings enclose the recording and the flush, so the timestamps can be checked
  // without a fixed clock.
  const int64_t before = NowSeconds();
  telemetry.RecordEvent(TelemetryEventType::Upsert, 10);
  telemetry.RecordEvent(TelemetryEventType::Upsert, 20);
  telemetry.RecordEvent(TelemetryEventType::Upsert, 5);
  telemetry.RecordError("boom");
  telemetry.Flush();
  const int64_t after = NowSeconds();

  std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b; the digits are
  // lower case.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // Matched against the raw body, since parsing would hide key order and spacing. The three
  // upserts are summed to 10 + 20 + 5 = 35 in one event, and the counter stands before the error.
  const std::regex shape(R"(\{"events":\[\{"count":35,"timestamp":(\d+),"type":"upsert","uuid":")" + uuid +
                         R"("\},\{"description":"boom","timestamp":(\d+),"type":"error","uuid":")" + uuid +
                         R"("\}\]\})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(requests[0].body, match, shape)) << requests[0].body;
  // Groups 1 and 2 are the timestamps of the counter event and the error event.
  for (size_t group : {1u, 2u}) {
    EXPECT_GE(std::stoll(match[group]), before);
    EXPECT_LE(std::stoll(match[group]), after);
  }

  telemetry.Flush();
  EXPECT_EQ(loopback.server().Requests().size(), 1u) << "counters and errors were reset by the first flush";
  telemetry.RecordEvent(TelemetryEventType::Upsert, 1);
  telemetry.Flush();
  requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Counts(EventsOf(requests[1])), (std::vector<std::pair<std::string, int64_t>>{{"upsert", 1}}));
}

TEST(TelemetryAggregatorTest, EventTypeTextsAndSaturatingCounters) {
  LoopbackTelemetry loopback;
  TelemetryAggregator telemetry("key", loopback.Settings());
  // Each code gets a count of its own, code + 1, so a count filed under the wrong type would show.
  for (int32_t code = 0; code <= 8; ++code) telemetry.RecordEvent(static_cast<TelemetryEventType>(code), code + 1);
  // 42 is not one of the named codes; its count is still sent, under the type "unknown".
  telemetry.RecordEvent(static_cast<TelemetryEventType>(42), 100);
  // Query already holds 3 from the loop. Adding the 32-bit maximum twice must stop at 2147483647
  // instead of wrapping to a negative count.
  telemetry.RecordEvent(TelemetryEventType::Query, std::numeric_limits<int32_t>::max());
  telemetry.RecordEvent(TelemetryEventType::Query, std::numeric_limits<int32_t>::max());
  telemetry.Flush();

  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  using CountSet = std::multiset<std::pair<std::string, int64_t>>;
  // Compared as a multiset: the order of the types does not matter here, but a type sent twice
  // would.
  const auto counts = Counts(EventsOf(requests[0]));
  const CountSet expected = {
      {"get", 1},   {"upsert", 2},       {"query", 2147483647}, {"delete", 4},        {"init", 5},
      {"train", 6}, {"delete_index", 7}, {"create_index", 8},   {"list_indexes", 9}, {"unknown", 100}};
  EXPECT_EQ(CountSet(counts.begin(), counts.end()), expected);
}

TEST(TelemetryAggregatorTest, KeepsNewest128ErrorsAndCutsOrRepairsDescriptions) {
  LoopbackTelemetry loopback;
  TelemetryAggregator telemetry("key", loopback.Settings());
  telemetry.RecordError("");
  for (int i = 0; i < 130; ++i) telemetry.RecordError("error " + std::to_string(i));
  telemetry.Flush();

  std::vector<std::string> expected;
  // Of errors 0 to 129 the newest 128 remain, 2 to 129; the empty text recorded before them is not
  // sent either.
  for (int i = 2; i < 130; ++i) expected.push_back("error " + std::to_string(i));
  std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Descriptions(EventsOf(requests[0])), expected);

  const std::string ascii_300(300, 'x');
  // The two-byte character occupies bytes 256 and 257, so the cut after 256 bytes leaves its first
  // byte alone. That remnant must arrive as the replacement character, EF BF BD.
  const std::string cut_in_character = std::string(255, 'a') + "\xC3\xA9";  // 257 bytes
  telemetry.RecordError(ascii_300);
  telemetry.RecordError(cut_in_character);
  // FF does not occur in valid UTF-8, so this text needs repair without being cut.
  telemetry.RecordError("raw \xFF byte");
  telemetry.RecordError("caf\xC3\xA9");
  telemetry.Flush();
  requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 2u) << "text that is not valid UTF-8 must not cost the batch";
  EXPECT_EQ(Descriptions(EventsOf(requests[1])),
            (std::vector<std::string>{std::string(256, 'x'), std::string(255, 'a') + "\xEF\xBF\xBD",
                                      "raw \xEF\xBF\xBD byte", "caf\xC3\xA9"}));
  EXPECT_NE(requests[1].body.find("caf\xC3\xA9"), std::string::npos) << "UTF-8 is sent as bytes, not escaped";
}

// Bytes the allocator has handed out and not taken back (0 under a sanitizer's allocator).
size_t HeapBytesInUse() {
  // Large blocks may be mapped separately from the main heap; hblkhd counts those and uordblks the
  // ordinary ones, so both are needed for the 1 MiB texts.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Only the first 256 bytes of an error text are ever sent, so a burst of failures with huge
// texts (a query filter quoted in its parse error) must not keep megabytes each until the
// next flush.
TEST(TelemetryAggregatorTest, RememberedErrorsKeepOnlyWhatIsSent) {
  constexpr size_t kTextBytes = size_t{1} << 20;
  LoopbackTelemetry loopback;
  TelemetryAggregator telemetry("key", loopback.Settings());
  const size_t before = HeapBytesInUse();
  for (size_t i = 0; i < TelemetryAggregator::kMaxErrors; ++i) telemetry.RecordError(std::string(kTextBytes, 'x'));
  // Texts cut to 256 bytes stay far below this margin of 1 MiB, while keeping a single full text
  // would already use it up.
  EXPECT_LT(HeapBytesInUse(), before + kTextBytes) << "the full texts are still held";
  telemetry.Flush();
  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Descriptions(EventsOf(requests[0])),
            std::vector<std::string>(TelemetryAggregator::kMaxErrors, std::string(256, 'x')));
}

TEST(TelemetryAggregatorTest, UndeliveredBatchGoesOutFirstWithItsOriginalIdentity) {
  LoopbackTelemetry loopback(/*listen_now=*/false);
  TelemetryAggregator telemetry("key", loopback.Settings());

  telemetry.RecordEvent(TelemetryEventType::Get, 3);
  telemetry.RecordError("first");
  CaptureStderr();
  telemetry.Flush();  // refused: the port does not listen yet
  const std::vector<std::string> refused = Lines(GetCapturedStderr());
  // One flush makes three attempts and prints a line for each.
  ASSERT_EQ(refused.size(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(refused[attempt - 1], "[Telemetry] CURL error: " + std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) +
                                        " on attempt " + std::to_string(attempt));
  }

  loopback.server().Listen();
  // Three refusals use up the attempts of the next flush. The flush after it finds the script
  // empty and is accepted.
  loopback.server().ScriptStatuses({503, 503, 503});
  telemetry.RecordEvent(TelemetryEventType::Delete, 2);
  CaptureStderr();
  telemetry.Flush();  // reaches the server, but is not accepted
  GetCapturedStderr();
  telemetry.RecordEvent(TelemetryEventType::Train, 1);
  telemetry.Flush();

  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  // The refused connections never became requests, so the server saw three rejected attempts and
  // one accepted batch.
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<nlohmann::json> rejected = EventsOf(requests[0]);
  const std::vector<nlohmann::json> delivered = EventsOf(requests[3]);
  ASSERT_EQ(rejected.size(), 3u);
  // The batch kept from the refused connection comes first, and the deletion counted afterwards is
  // added behind it.
  EXPECT_EQ(Counts({rejected[0]}), (std::vector<std::pair<std::string, int64_t>>{{"get", 3}}));
  EXPECT_EQ(Descriptions({rejected[1]}), std::vector<std::string>{"first"});
  EXPECT_EQ(Counts({rejected[2]}), (std::vector<std::pair<std::string, int64_t>>{{"delete", 2}}));
  // The same objects, uuid and timestamp included, followed by what was counted since.
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(std::vector<nlohmann::json>(delivered.begin(), delivered.begin() + 3), rejected);
  EXPECT_EQ(Counts({delivered[3]}), (std::vector<std::pair<std::string, int64_t>>{{"train", 1}}));
  // Retries within one flush resend the same bytes; a fresh uuid or timestamp per attempt would
  // make one event look like several.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST(TelemetryAggregatorTest, FullRetryQueueKeepsNewest1000AndRecordsTheLoss) {
  constexpr int kFailingFlushes = 8;
  constexpr int kErrorsPerFlush = 128;
  LoopbackTelemetry loopback;
  // Three attempts for each of the eight flushes, 24 refusals in all; the ninth flush then
  // succeeds.
  loopback.server().ScriptStatuses(std::vector<int>(3 * kFailingFlushes, 503));
  TelemetryAggregator telemetry("key", loopback.Settings());

  // Batch of the last failing flush: 7 x 128 waiting errors, one counter event, 128 errors.
  std::vector<std::string> batch_order;
  CaptureStderr();
  for (int flush = 0; flush < kFailingFlushes; ++flush) {
    // The counter waits for the last failing flush, so it lands between the old errors and the new
    // ones. It is noted before this round's errors because counters precede errors in a batch.
    if (flush == kFailingFlushes - 1) {
      telemetry.RecordEvent(TelemetryEventType::Upsert, 1);
      batch_order.push_back("count upsert");
    }
    for (int i = 0; i < kErrorsPerFlush; ++i) {
      const std::string text = "error " + std::to_string(flush) + "." + std::to_string(i);
      telemetry.RecordError(text);
      batch_order.push_back(text);
    }
    telemetry.Flush();
  }
  const std::vector<std::string> err = Lines(GetCapturedStderr());
  ASSERT_EQ(batch_order.size(), 1025u);
  // After seven failures 7 * 128 = 896 events wait, still under the limit of 1000. The eighth
  // batch holds 896 + 1 + 128 = 1025, so the 25 oldest are dropped, once.
  const std::string warning = "[Telemetry] Warning: Retry queue size limit reached, discarding 25 older events.";
  EXPECT_EQ(std::count(err.begin(), err.end(), warning), 1);
  EXPECT_EQ(err.size(), 3u * kFailingFlushes + 1) << "three HTTP error lines per flush and the warning";

  telemetry.Flush();
  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  ASSERT_EQ(requests.size(), 3u * kFailingFlushes + 1);
  std::vector<std::string> delivered;
  for (const nlohmann::json& event : EventsOf(requests.back())) {
    delivered.push_back(event.at("type") == "error" ? event.at("description").get<std::string>()
                                                    : "count " + event.at("type").get<std::string>());
  }
  // Drops "error 0.0" to "error 0.24". The loss is recorded as an error of its own and closes the
  // next batch, which therefore holds 1001 events.
  std::vector<std::string> expected(batch_order.end() - 1000, batch_order.end());
  expected.push_back("Retry queue size limit reached, discarding older events.");
  EXPECT_EQ(delivered, expected);
}

TEST(TelemetryAggregatorTest, BuildWithoutEndpointGathersAndDropsSilently) {
  LoopbackTelemetry loopback;
  TelemetrySettings settings = loopback.Settings();
  settings.endpoint.clear();
  TelemetryAggregator telemetry("key", settings);
  telemetry.RecordEvent(TelemetryEventType::Query, 4);
  telemetry.RecordError("dropped");
  CaptureStderr();
  telemetry.Flush();
  // The second flush would try again if the first had put its events in the retry queue.
  telemetry.Flush();
  EXPECT_EQ(GetCapturedStderr(), "") << "nothing was attempted, nothing waits for a retry";
}

// Runs `in_child` in a process forked from this one and waits up to 20 s for it to end;
// empty when it ended with status 0, else what went wrong (a hung child is killed).
template <typename InChild>
std::string RunInForkedChild(InChild&& in_child) {
  const pid_t child = fork();
  if (child == -1) return "fork failed";
  if (child == 0) {
    // Assertion failures inside the child do not reach the parent's test result. What the parent
    // can see is a hang, a signal or a non-zero exit status.
    in_child();
    _exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With WNOHANG waitpid returns 0 while the child is still running, so the loop can poll every 10
  // ms and give up at the deadline.
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    (void)waitpid(child, &status, 0);
    return "the forked process hung";
  }
  // A negative result means that waiting itself failed and status holds nothing to read.
  if (ended != child) return "waitpid failed";
  if (WIFSIGNALED(status)) return "the forked process was killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the forked process failed";
  return "";
}

// A process forked from one that holds an aggregator (a Python worker pool that drops the
// client it inherited) has no worker thread: dropping its copy there must end at once rather
// than wait for a thread that only the parent runs.
TEST(TelemetryAggregatorTest, ACopyInAForkedProcessIsDroppedWithoutItsWorker) {
  auto telemetry = std::make_unique<TelemetryAggregator>("key", TelemetrySettings{});
  telemetry->RecordEvent(TelemetryEventType::Query, 1);
  // The worker is waiting for its next flush when the process forks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Resets the child's copy alone; the parent still owns its aggregator and destroys it normally
  // when the test ends.
  EXPECT_EQ(RunInForkedChild([&] { telemetry.reset(); }), "");
}

// A forked copy starts with the parent's counts, which the parent delivers; a deletion flush
// in the copy must not send them a second time.
TEST(TelemetryAggregatorTest, AFlushInAForkedProcessSendsNothingTheParentDelivers) {
  LoopbackTelemetry loopback;
  TelemetryAggregator telemetry("key", loopback.Settings());
  telemetry.RecordEvent(TelemetryEventType::Query, 1);
  // The child flushes first and has ended before the parent sends, so a count sent by the child
  // would be seen as a second query event.
  EXPECT_EQ(RunInForkedChild([&] { telemetry.Flush(); }), "");
  telemetry.Flush();
  const std::vector<nlohmann::json> delivered = DeliveredEvents(loopback.server().Requests());
  EXPECT_EQ(Counts(delivered), (std::vector<std::pair<std::string, int64_t>>{{"query", 1}}));
}

// The parent's request holds the shared handle when the process forks: no thread of the
// copy would ever release it, so a flush there must not wait for it, and dropping the copy
// must not clean up a handle caught in the middle of that request.
TEST(TelemetryAggregatorTest, AForkedCopyNeitherWaitsForNorTouchesTheParentsRequest) {
  // Accepts connections into its backlog and never answers: a request hangs in its handshake.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is still 0 here, which lets the system choose a free one; getsockname then reads it
  // back for the endpoint.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The system completes connections to a listening socket without accept being called, so the
  // client connects and then waits for an answer to its TLS handshake.
  ASSERT_EQ(::listen(silent, 4), 0);
  LoopbackTelemetry loopback;
  TelemetrySettings settings = loopback.Settings();
  settings.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto telemetry = std::make_unique<TelemetryAggregator>("key", settings);
  telemetry->RecordEvent(TelemetryEventType::Query, 1);

  CaptureStderr();
  // Runs on its own thread because this flush blocks until the socket is closed further down.
  std::thread parent_flush([&] { telemetry->Flush(); });
  pollfd pending{silent, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting, so from here on the parent's
  // request is under way and the fork falls in the middle of it.
  ASSERT_EQ(::poll(&pending, 1, 10000), 1) << "the parent's request never connected";
  // The three calls share the 20 s limit of RunInForkedChild; waiting for the parent's request or
  // for the missing worker would be reported as a hang.
  EXPECT_EQ(RunInForkedChild([&] {
              telemetry->RecordEvent(TelemetryEventType::DeleteIndex, 1);
              telemetry->Flush();
              telemetry.reset();
            }),
            "");
  ::close(silent);  // ends the parent's request and refuses its retries
  parent_flush.join();
  // Destroyed while stderr is still captured, so messages from its last delivery attempt stay out
  // of the test output.
  telemetry.reset();
  GetCapturedStderr();
}

TEST(TelemetryAggregatorConcurrentTest, WorkerFlushesWithoutBeingAsked) {
  LoopbackTelemetry loopback;
  TelemetrySettings settings = loopback.Settings();
  // Short enough for the test to see a periodic flush soon; the test itself never calls Flush.
  settings.flush_period = std::chrono::milliseconds(20);
  TelemetryAggregator telemetry("key", settings);
  telemetry.RecordEvent(TelemetryEventType::Train, 1);
  const std::vector<RecordedRequest> requests = loopback.server().WaitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Counts(EventsOf(requests[0])), (std::vector<std::pair<std::string, int64_t>>{{"train", 1}}));
}

TEST(TelemetryAggregatorConcurrentTest, DestructionWakesTheWorkerAndDeliversWhatWasCounted) {
  LoopbackTelemetry loopback;
  TelemetrySettings settings = loopback.Settings();
  // With a short period the time check below would pass even if destruction simply waited for the
  // next flush.
  settings.flush_period = TelemetrySettings().flush_period;  // the real 10 s
  auto telemetry = std::make_unique<TelemetryAggregator>("key", settings);
  telemetry->RecordEvent(TelemetryEventType::CreateIndex, 1);
  telemetry->RecordError("last words");

  const auto start = std::chrono::steady_clock::now();
  telemetry.reset();
  // 5 s is half the period: generous for a slow machine, yet too short for a worker that sleeps
  // out its 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "must not wait out the period";

  const std::vector<RecordedRequest> requests = loopback.server().Requests();
  // The count and the error leave together in one final batch.
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<nlohmann::json> events = EventsOf(requests[0]);
  EXPECT_EQ(Counts(events), (std::vector<std::pair<std::string, int64_t>>{{"create_index", 1}}));
  EXPECT_EQ(Descriptions(events), std::vector<std::string>{"last words"});
}

// Counting threads, the worker and a deletion-style caller flush at once while the server
// first refuses batches: in the end every count is delivered, and exactly once.
TEST(TelemetryAggregatorConcurrentTest, EveryCountIsDeliveredOnceDespiteRacingFlushesAndFailures) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 150;
  // 12 refusals fail the first four flushes that have something to send, at three attempts each,
  // so batches pass through the retry queue while counting goes on.
  constexpr size_t kRefusals = 12;
  LoopbackTelemetry loopback;
  loopback.server().ScriptStatuses(std::vector<int>(kRefusals, 503));
  TelemetrySettings settings = loopback.Settings();
  // A period of 1 ms keeps the worker flushing against the flusher thread.
  settings.flush_period = std::chrono::milliseconds(1);
  auto telemetry = std::make_unique<TelemetryAggregator>("key", settings);

  CaptureStderr();
  std::atomic<bool> counting_done{false};
  std::thread flusher([&] {
    // Until the counting ends and the refusals are used up, so the last flush delivers.
    while (!counting_done.load() || loopback.server().Requests().size() <= kRefusals) telemetry->Flush();
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&telemetry] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) telemetry->RecordEvent(TelemetryEventType::Query, 1);
        // The pause spreads the counts over many flushes instead of letting them collect in a few.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The order matters: the counting ends first, then the flusher may stop, and only then is the
  // aggregator destroyed, which delivers what is left. No thread uses it by that time.
  for (std::thread& thread : counters) thread.join();
  counting_done = true;
  flusher.join();
  telemetry.reset();
  GetCapturedStderr();

  int64_t delivered = 0;
  std::set<std::string> uuids;
  for (const nlohmann::json& event : DeliveredEvents(loopback.server().Requests())) {
    EXPECT_EQ(event.at("type"), "query");
    delivered += event.at("count").get<int64_t>();
    // Each event has its own uuid, so a repeated one means that a batch was accepted twice.
    EXPECT_TRUE(uuids.insert(event.at("uuid")).second) << "delivered twice: " << event.dump();
  }
  // 4 threads * 20 rounds * 150 events = 12000. A smaller sum means counts lost between a racing
  // RecordEvent and a flush, a larger one counts sent twice.
  EXPECT_EQ(delivered, kThreads * kRounds * kPerRound);
}

}  // namespace
}  // namespace zelvor::internal
