#include "core/telemetry_aggregator.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>

#include "core/uuid_v4.h"

namespace zelvor::internal {
namespace {

constexpr int32_t kFirstEventType = 0;
constexpr int32_t kLastEventType = 8;

int64_t UnixSeconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void WriteStderrLine(const std::string& text) { std::cerr << (text + "\n") << std::flush; }

nlohmann::json CounterEvent(int32_t type, int32_t count, int64_t timestamp) {
  return {{"count", count},
          {"timestamp", timestamp},
          {"type", TelemetryEventTypeText(static_cast<TelemetryEventType>(type))},
          {"uuid", GenerateUuidV4()}};
}

nlohmann::json ErrorEvent(const ErrorRecord& record) {
  return {{"description", record.message},
          {"timestamp", record.time},
          {"type", "error"},
          {"uuid", GenerateUuidV4()}};
}

}  // namespace

std::string_view TelemetryEventTypeText(TelemetryEventType type) {
  switch (type) {
    case TelemetryEventType::Get: return "get";
    case TelemetryEventType::Upsert: return "upsert";
    case TelemetryEventType::Query: return "query";
    case TelemetryEventType::Delete: return "delete";
    case TelemetryEventType::Init: return "init";
    case TelemetryEventType::Train: return "train";
    case TelemetryEventType::DeleteIndex: return "delete_index";
    case TelemetryEventType::CreateIndex: return "create_index";
    case TelemetryEventType::ListIndexes: return "list_indexes";
  }
  return "unknown";
}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key)
    : TelemetryAggregator(api_key, TelemetrySettings::ForThisBuild()) {}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key, TelemetrySettings settings)
    : flush_period_(settings.flush_period),
      sender_(std::make_unique<TelemetrySender>(api_key, std::move(settings))),
      owner_process_(getpid()) {
  for (int32_t type = kFirstEventType; type <= kLastEventType; ++type) counters_[type] = 0;
  errors_.reserve(kMaxErrors);
  worker_ = std::thread([this] { RunLoop(); });
}

TelemetryAggregator::~TelemetryAggregator() {
  if (stop_requested_.exchange(true)) return;
  if (getpid() != owner_process_) {
    // A copy made by fork(): no thread of this process would ever end the join, and the
    // sender's handle belongs to the parent.
    worker_.detach();
    (void)wake_cv_.release();
    (void)sender_.release();
    return;
  }
  {
    // Taking the mutex orders the flag before the worker's next predicate check, so the
    // wake-up cannot fall between its check and its wait.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_cv_->notify_all();
  }
  if (worker_.joinable()) worker_.join();
  Flush();
}

void TelemetryAggregator::RecordEvent(TelemetryEventType type, int32_t count) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  int32_t& counter = counters_[static_cast<int32_t>(type)];
  const int64_t sum = static_cast<int64_t>(counter) + count;
  counter = static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
}

void TelemetryAggregator::RecordError(const std::string& message) {
  if (message.empty()) return;
  // Only what an event carries is kept: a failure may quote a huge input in its text.
  ErrorRecord record{message.substr(0, kMaxDescriptionBytes), UnixSeconds()};
  std::lock_guard<std::mutex> lock(errors_mutex_);
  AppendError(std::move(record));
}

void TelemetryAggregator::AppendError(ErrorRecord record) {
  if (errors_.size() >= kMaxErrors) errors_.erase(errors_.begin());
  errors_.push_back(std::move(record));
}

void TelemetryAggregator::Flush() noexcept {
  // A copy made by fork() starts with the parent's counts, which the parent delivers, and its
  // handle is the parent's: a request the parent had under way keeps its lock held forever.
  if (getpid() != owner_process_) return;
  try {
    FlushOrThrow();
  } catch (const std::exception& e) {
    WriteStderrLine(std::string("[Telemetry] Flush failed: ") + e.what());
  } catch (...) {
    WriteStderrLine("[Telemetry] Flush failed");
  }
}

void TelemetryAggregator::RunLoop() {
  while (true) {
    const auto next_flush = std::chrono::steady_clock::now() + flush_period_;
    if (stop_requested_.load()) return;
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      wake_cv_->wait_until(lock, next_flush, [this] { return stop_requested_.load(); });
    }
    if (stop_requested_.load()) return;
    Flush();
  }
}

void TelemetryAggregator::FlushOrThrow() {
  std::vector<nlohmann::json> new_events = TakeNewEvents();
  std::vector<nlohmann::json> batch;
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    if (retry_queue_.empty() && new_events.empty()) return;
    batch = std::move(retry_queue_);
    retry_queue_.clear();
  }
  batch.insert(batch.end(), std::make_move_iterator(new_events.begin()), std::make_move_iterator(new_events.end()));
  if (!sender_->SendEvents(batch)) ReturnToRetryQueue(std::move(batch));
}

// Counter events first, then error events oldest first. Counters and errors are reset here,
// not on delivery: from now on they live only as events of this batch.
std::vector<nlohmann::json> TelemetryAggregator::TakeNewEvents() {
  const int64_t now = UnixSeconds();
  std::vector<std::pair<int32_t, int32_t>> counts;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    for (auto& [type, count] : counters_) {
      if (count <= 0) continue;
      counts.emplace_back(type, count);
      count = 0;
    }
  }
  std::vector<ErrorRecord> errors;
  {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    errors.swap(errors_);
    errors_.reserve(kMaxErrors);
  }
  std::vector<nlohmann::json> events;
  events.reserve(counts.size() + errors.size());
  for (const auto& [type, count] : counts) events.push_back(CounterEvent(type, count, now));
  for (const ErrorRecord& record : errors) events.push_back(ErrorEvent(record));
  return events;
}

void TelemetryAggregator::ReturnToRetryQueue(std::vector<nlohmann::json> batch) {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (retry_queue_.size() + batch.size() <= kMaxRetryEvents) {
    retry_queue_.insert(retry_queue_.end(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
    return;
  }
  // Another flush may have put its own batch back meanwhile; the limit counts it too.
  const size_t room = kMaxRetryEvents - std::min(retry_queue_.size(), kMaxRetryEvents);
  retry_queue_.insert(retry_queue_.end(), std::make_move_iterator(batch.end() - static_cast<std::ptrdiff_t>(room)),
                      std::make_move_iterator(batch.end()));
  WriteStderrLine("[Telemetry] Warning: Retry queue size limit reached, discarding " +
                  std::to_string(batch.size() - room) + " older events.");
  std::lock_guard<std::mutex> errors_lock(errors_mutex_);
  AppendError(ErrorRecord{"Retry queue size limit reached, discarding older events.", UnixSeconds()});
}

}  // namespace zelvor::internal
