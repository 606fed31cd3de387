// The S3 client over libcurl: signed requests on one bucket.
//
// Objects are addressed by their literal key: every byte but unreserved characters and "/"
// is percent-encoded and libcurl is told not to fold "." and ".." segments, so a key such as
// "a/../b c?" names exactly that object. With an endpoint ("http://127.0.0.1:9000"; no
// scheme means https) or when path style is asked for, requests name the bucket in the path
// ("/bucket/key"); otherwise they go to the provider's regional virtual host
// ("bucket.s3.region.amazonaws.com/key"). A bucket name holding "/" fails HeadBucket
// without a request: it would address another place than the bucket.
//
// Connections: each request runs on an easy handle of its own taken from the client's pool,
// never shared between threads; a handle keeps one connection open for the next request. A
// process forked from the one that opened the connections opens its own: two processes
// writing into one connection would read each other's replies. At
// most 256 handles exist per client, so a client never holds more than 256 connections;
// requests beyond that wait for a handle. Every request has a 5 s connect limit and fails when
// it moves less than a byte a second for 30 s; one that keeps moving may take as long as it
// needs. libcurl's "Expect: 100-continue" round trip is switched off.
//
// Retries: a request that got no reply, a body cut short, a 5xx or 429 status or the service's
// "SlowDown" or "RequestTimeout" is sent again, up to three attempts in all (single requests
// wait 50 ms, then 100 ms, between attempts). A conditional put whose first attempt took
// effect unseen may thus come back 412.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/curl_global.h"
#include "remote_storage/s3_client.h"
#include "remote_storage/s3_request_signer.h"

namespace zelvor_encrypted_index::internal::backing_store {

class S3HttpClient final : public S3Client {
 public:
  static constexpr size_t kMaxConnections = 256;

  // `endpoint` empty: the provider's regional host of `bucket`.
  S3HttpClient(std::string bucket, std::string region, std::string endpoint, S3Credentials credentials,
               bool use_path_style = false, S3RequestSigner::Clock clock = &std::chrono::system_clock::now);

  S3Reply HeadBucket() override;
  S3Reply PutObject(const std::string& key, std::string_view body, const S3PutConditions& conditions = {}) override;
  S3Reply GetObject(const std::string& key) override;
  S3Reply HeadObject(const std::string& key) override;
  S3Reply DeleteObject(const std::string& key) override;
  S3DeleteOutcome DeleteObjects(const std::vector<std::string>& keys) override;
  S3ListPage ListObjectsPage(const std::string& prefix, const std::string& continuation_token,
                             int max_keys = 0) override;
  std::vector<S3Reply> GetObjects(const std::vector<std::string>& keys) override;

 private:
  struct Request;
  class Transfer;

  [[nodiscard]] S3Reply Send(const Request& request);
  // Blocks while all kMaxConnections handles are in use.
  [[nodiscard]] zelvor::internal::CurlEasyHandle TakeHandle();
  // Nothing when every handle is in use.
  [[nodiscard]] std::optional<zelvor::internal::CurlEasyHandle> TryTakeHandle();
  void ReturnHandle(zelvor::internal::CurlEasyHandle handle);
  [[nodiscard]] zelvor::internal::CurlEasyHandle TakeHandleLocked(std::unique_lock<std::mutex>& lock);
  // In a process forked since the pool was filled, forgets the parent's handles and their
  // connections. Caller holds pool_mutex_.
  void LeaveInheritedHandlesLocked();

  std::string bucket_;
  std::string base_url_;  // scheme and host, no final "/"
  std::string host_;      // the Host header
  bool path_style_;
  S3RequestSigner signer_;
  std::mutex pool_mutex_;
  std::condition_variable handle_returned_;
  std::vector<zelvor::internal::CurlEasyHandle> idle_handles_;
  size_t handles_made_ = 0;  // idle or in use; at most kMaxConnections
  pid_t pool_process_;       // the process whose connections the pool holds
};

}  // namespace zelvor_encrypted_index::internal::backing_store
