// FaultInjectingS3Client: an S3Client that passes every request to a real client, except the
// ones it was told to spoil, for failures moto cannot be made to produce on demand (a put
// refused halfway through a batch, a reply without its size, a short body).
//
//   auto faulty = std::make_shared<FaultInjectingS3Client>(real);
//   faulty->FailPuts("/slab/", 3);   // the next 3 puts of names containing "/slab/" fail
//
// Thread-safe: the plan is read and counted under a mutex, so the store's upload threads and
// the test may use one client at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "remote_storage/s3_client.h"

namespace zelvor_encrypted_index::testing_support {

using internal::backing_store::S3Client;
using internal::backing_store::S3DeleteOutcome;
using internal::backing_store::S3ListPage;
using internal::backing_store::S3PutConditions;
using internal::backing_store::S3Reply;

class FaultInjectingS3Client final : public S3Client {
 public:
  explicit FaultInjectingS3Client(std::shared_ptr<S3Client> real) : real_(std::move(real)) {}

  // The next `count` puts of names containing `part` fail with a 500 and nothing is written.
  void FailPuts(std::string part, int count) {
    std::lock_guard lock(mutex_);
    put_part_ = std::move(part);
    puts_to_fail_ = count;
  }
  // Gets of names containing `part` arrive without a Content-Length (or, when `truncate`,
  // with their last byte missing).
  void SpoilGets(std::string part, bool truncate) {
    std::lock_guard lock(mutex_);
    get_part_ = std::move(part);
    truncate_gets_ = truncate;
  }
  // Heads of names containing `part` fail with a 503, as a service that is not answering.
  void FailHeads(std::string part) {
    std::lock_guard lock(mutex_);
    head_part_ = std::move(part);
  }
  // Every multi-object delete is refused as a whole (until called with false).
  void FailBulkDeletes(bool fail = true) {
    std::lock_guard lock(mutex_);
    fail_bulk_deletes_ = fail;
  }
  [[nodiscard]] int PutsAttempted() {
    std::lock_guard lock(mutex_);
    return puts_attempted_;
  }

  S3Reply HeadBucket() override { return real_->HeadBucket(); }
  S3Reply PutObject(const std::string& key, std::string_view body, const S3PutConditions& conditions) override {
    {
      std::lock_guard lock(mutex_);
      ++puts_attempted_;
      if (puts_to_fail_ > 0 && key.find(put_part_) != std::string::npos) {
        --puts_to_fail_;
        return Failure(500, "InternalError", "injected put failure");
      }
    }
    return real_->PutObject(key, body, conditions);
  }
  S3Reply GetObject(const std::string& key) override { return Spoiled(key, real_->GetObject(key)); }
  S3Reply HeadObject(const std::string& key) override {
    {
      std::lock_guard lock(mutex_);
      if (!head_part_.empty() && key.find(head_part_) != std::string::npos) {
        return Failure(503, "ServiceUnavailable", "injected head failure");
      }
    }
    return real_->HeadObject(key);
  }
  S3Reply DeleteObject(const std::string& key) override { return real_->DeleteObject(key); }
  S3DeleteOutcome DeleteObjects(const std::vector<std::string>& keys) override {
    {
      std::lock_guard lock(mutex_);
      if (fail_bulk_deletes_) return S3DeleteOutcome{Failure(503, "SlowDown", "injected delete failure"), {}};
    }
    return real_->DeleteObjects(keys);
  }
  S3ListPage ListObjectsPage(const std::string& prefix, const std::string& token, int max_keys) override {
    return real_->ListObjectsPage(prefix, token, max_keys);
  }
  std::vector<S3Reply> GetObjects(const std::vector<std::string>& keys) override {
    std::vector<S3Reply> replies = real_->GetObjects(keys);
    for (size_t i = 0; i < keys.size(); ++i) replies[i] = Spoiled(keys[i], std::move(replies[i]));
    return replies;
  }

 private:
  static S3Reply Failure(long status, const std::string& code, const std::string& message) {
    S3Reply reply;
    reply.status = status;
    reply.error_code = code;
    reply.error = code + ": " + message + " (HTTP " + std::to_string(status) + ")";
    return reply;
  }

  S3Reply Spoiled(const std::string& key, S3Reply reply) {
    std::lock_guard lock(mutex_);
    if (get_part_.empty() || key.find(get_part_) == std::string::npos || !reply.ok()) return reply;
    if (truncate_gets_ && !reply.body.empty()) {
      reply.body.pop_back();
    } else if (!truncate_gets_) {
      reply.content_length.reset();
    }
    return reply;
  }

  std::shared_ptr<S3Client> real_;
  std::mutex mutex_;
  std::string put_part_;
  int puts_to_fail_ = 0;
  int puts_attempted_ = 0;
  std::string get_part_;
  bool truncate_gets_ = false;
  std::string head_part_;
  bool fail_bulk_deletes_ = false;
};

}  // namespace zelvor_encrypted_index::testing_support
