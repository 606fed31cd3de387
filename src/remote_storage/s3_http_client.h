// Signed S3 requests over libcurl: head bucket, and put, get, head and delete of one object.
//
// Objects are addressed by their literal key: every byte but unreserved characters and "/"
// is percent-encoded and libcurl is told not to fold "." and ".." segments, so a key such as
// "a/../b c?" names exactly that object. With an endpoint ("http://127.0.0.1:9000"; no
// scheme means https) requests are path-style ("/bucket/key"), otherwise they go to the
// provider's regional virtual host ("bucket.s3.region.amazonaws.com/key").
//
// Thread safety: one client may be used from many threads; each request runs on an easy
// handle of its own taken from the client's pool, never shared between threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/curl_global.h"
#include "remote_storage/s3_request_signer.h"

namespace zelvor_encrypted_index::internal::backing_store {

struct S3Reply {
  long status = 0;    // HTTP status; 0 when no reply arrived
  std::string body;
  std::string etag;   // as the service sent it, quotes included
  std::string error;  // empty on a 2xx reply; else libcurl's text or "HTTP <status>: <body>"

  [[nodiscard]] bool ok() const { return error.empty(); }
};

struct S3PutConditions {
  std::optional<std::string> if_match;       // write only over this ETag
  std::optional<std::string> if_none_match;  // "*": write only when absent
};

class S3HttpClient {
 public:
  // `endpoint` empty: the provider's regional virtual host of `bucket`.
  S3HttpClient(std::string bucket, std::string region, std::string endpoint, S3Credentials credentials,
               S3RequestSigner::Clock clock = &std::chrono::system_clock::now);

  [[nodiscard]] S3Reply HeadBucket();
  [[nodiscard]] S3Reply PutObject(const std::string& key, const std::string& body, const S3PutConditions& conditions = {});
  [[nodiscard]] S3Reply GetObject(const std::string& key);
  [[nodiscard]] S3Reply HeadObject(const std::string& key);
  [[nodiscard]] S3Reply DeleteObject(const std::string& key);

 private:
  [[nodiscard]] S3Reply Send(const std::string& method, const std::string& key, const std::string& body,
                             const S3NameValues& headers);
  [[nodiscard]] zelvor::internal::CurlEasyHandle TakeHandle();
  void ReturnHandle(zelvor::internal::CurlEasyHandle handle);

  std::string bucket_;
  std::string base_url_;  // scheme and host, no final "/"
  std::string host_;      // the Host header
  bool path_style_;
  S3RequestSigner signer_;
  std::mutex pool_mutex_;
  std::vector<zelvor::internal::CurlEasyHandle> idle_handles_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
