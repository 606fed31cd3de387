// TelemetryAggregator: usage counts and error reports of one client, delivered in batches.
//
// Callers add to counters (RecordEvent) and to an error list (RecordError); neither touches
// the network. A worker thread turns both into JSON events every flush period (10 s) and hands
// them to the TelemetrySender. A batch that was not delivered waits in a retry queue of at
// most 1,000 events and goes out, with its original "uuid" and "timestamp", ahead of the next
// batch. Telemetry never fails an index operation: Flush never throws.
//
// Event objects (members in this order, which is also the JSON library's key order):
//   counter: {"count": n, "timestamp": seconds of the flush, "type": "<event type>", "uuid"}
//   error:   {"description": first 256 bytes, "timestamp": seconds of the record,
//             "type": "error", "uuid"}
//
// Thread safety: every public member may be called from any thread at any time. Each
// container has its own mutex; the only nesting is retry_mutex_ then errors_mutex_ (a full
// retry queue records an error), and no container mutex is held while a request is sent.
// Two flushes may run at once (the worker's and an index deletion's); each sends its own
// batch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/telemetry_sender.h"
#include "core/telemetry_settings.h"

namespace zelvor::internal {

// The counter keys. The codes are part of the telemetry contract: never change them.
enum class TelemetryEventType : int32_t {
  Get = 0,
  Upsert = 1,
  Query = 2,
  Delete = 3,
  Init = 4,  // never counted by the index front
  Train = 5,
  DeleteIndex = 6,
  CreateIndex = 7,
  ListIndexes = 8,
};

// "get", "upsert", ... "list_indexes" for the codes above; "unknown" for any other value.
std::string_view TelemetryEventTypeText(TelemetryEventType type);

struct ErrorRecord {
  std::string message;  // at most the first 256 bytes of the recorded text
  int64_t time = 0;  // seconds since the Unix epoch when recorded
};

class TelemetryAggregator {
 public:
  static constexpr size_t kMaxErrors = 128;
  static constexpr size_t kMaxRetryEvents = 1000;
  static constexpr size_t kMaxDescriptionBytes = 256;

  // Sends to the endpoint this library was built with (nowhere when it has none).
  explicit TelemetryAggregator(const std::string& api_key);
  // Sends as `settings` say; tests use it to reach a loopback server.
  TelemetryAggregator(const std::string& api_key, TelemetrySettings settings);
  // Stops and joins the worker, then makes a last blocking flush on the calling thread. In a
  // process forked from the one that made it, only stops and leaves the sender be: the worker
  // runs in the parent alone, which delivers the counts the copy started with, and the handle
  // is the parent's (its connections, and a request the parent may have had under way).
  ~TelemetryAggregator();
  TelemetryAggregator(const TelemetryAggregator&) = delete;
  TelemetryAggregator& operator=(const TelemetryAggregator&) = delete;

  // Adds `count` to the counter of `type`. Counters saturate at the int32 limits.
  void RecordEvent(TelemetryEventType type, int32_t count);

  // Remembers the first 256 bytes of one error text with the current time; an empty text is
  // ignored. At most 128 are kept: the oldest goes first.
  void RecordError(const std::string& message);

  // Turns the counters above 0 and the remembered errors into events, then tries to deliver
  // the retry queue followed by them. Blocks for the delivery attempts. On failure the batch
  // goes back to the retry queue; if that would exceed 1,000 events the newest 1,000 stay,
  // a warning goes to stderr and the loss is recorded as an error for the next batch. Never
  // throws: any other failure is written to stderr and the batch is dropped. In a process
  // forked from the one that made it, does nothing (see the destructor).
  void Flush() noexcept;

 private:
  void RunLoop();
  void FlushOrThrow();
  std::vector<nlohmann::json> TakeNewEvents();
  void ReturnToRetryQueue(std::vector<nlohmann::json> batch);
  void AppendError(ErrorRecord record);  // REQUIRES: errors_mutex_ held

  const std::chrono::milliseconds flush_period_;
  // On the heap so that a forked copy can leave it be: cleaning up a handle that was in the
  // middle of a request when the process forked crashes, and would close the parent's
  // connections.
  std::unique_ptr<TelemetrySender> sender_;

  std::atomic<bool> stop_requested_{false};
  std::mutex wake_mutex_;
  // Wakes the worker early when stopping. On the heap so that a forked copy can leave it be:
  // its state counts the parent's waiting worker, and destroying it would wait for that.
  std::unique_ptr<std::condition_variable> wake_cv_ = std::make_unique<std::condition_variable>();

  std::mutex counters_mutex_;
  std::map<int32_t, int32_t> counters_;  // guarded by counters_mutex_; codes 0-8 always present

  std::mutex errors_mutex_;
  std::vector<ErrorRecord> errors_;  // guarded by errors_mutex_; oldest first

  std::mutex retry_mutex_;
  std::vector<nlohmann::json> retry_queue_;  // guarded by retry_mutex_; oldest first

  const pid_t owner_process_;  // the process whose worker this object runs
  std::thread worker_;  // started last, joined by the destructor
};

}  // namespace zelvor::internal
