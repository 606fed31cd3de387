// What the S3 store asks of an object service: the requests on one bucket, each answered by a
// reply that says whether it succeeded and, if not, why.
//
// A client is bound to one bucket, region, endpoint and identity at construction; keys are
// literal object names (nothing is normalised or decoded), never empty: an empty key is
// refused without a request (it would name the bucket itself). Replies never throw for a refusal
// of the service or a network failure: they carry the status and the error text instead, so
// the caller decides what "absent" or "precondition failed" means to it. Exceptions are kept
// for faults of the process itself (no memory, libcurl giving no handle).
//
// Thread safety: every operation may be called from many threads at once on one client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor_encrypted_index::internal::backing_store {

struct S3Reply {
  long status = 0;    // HTTP status; 0 when no reply arrived
  std::string body;   // empty when the transfer failed or came short
  std::string etag;   // as the service sent it, quotes included
  // Empty on success. Otherwise libcurl's text when no reply arrived, else the service's
  // Code and Message with the status ("NoSuchKey: The specified key does not exist. (HTTP
  // 404)"), or "HTTP <status>" when the reply had no error body (HEAD requests).
  std::string error;
  std::optional<std::uint64_t> content_length;  // Content-Length of the reply, when it had one
  std::string error_code;                       // the service's error Code, e.g. "NoSuchKey", "PreconditionFailed"

  [[nodiscard]] bool ok() const { return error.empty(); }
};

struct S3PutConditions {
  std::optional<std::string> if_match;       // write only over this ETag
  std::optional<std::string> if_none_match;  // "*": write only when absent
};

struct S3ObjectSummary {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
};

struct S3ListPage {
  S3Reply reply;                        // body cleared once parsed
  std::vector<S3ObjectSummary> objects;  // in the service's order: ascending bytes of the key
  std::string next_continuation_token;  // set when `truncated`
  bool truncated = false;
};

struct S3DeleteFailure {
  std::string key;
  std::string code;     // e.g. "AccessDenied"
  std::string message;
};

struct S3DeleteOutcome {
  S3Reply reply;                          // the request as a whole
  std::vector<S3DeleteFailure> failures;  // keys the service refused; the others are gone
};

class S3Client {
 public:
  // The service's limit of keys per multi-object delete.
  static constexpr size_t kMaxDeleteKeys = 1000;

  virtual ~S3Client() = default;

  [[nodiscard]] virtual S3Reply HeadBucket() = 0;
  // `body` is read in place and must stay valid until the call returns.
  [[nodiscard]] virtual S3Reply PutObject(const std::string& key, std::string_view body,
                                          const S3PutConditions& conditions = {}) = 0;
  // A body shorter than the reply's Content-Length is an error, never a short success.
  [[nodiscard]] virtual S3Reply GetObject(const std::string& key) = 0;
  [[nodiscard]] virtual S3Reply HeadObject(const std::string& key) = 0;
  // Deleting an absent key succeeds, as the service says.
  [[nodiscard]] virtual S3Reply DeleteObject(const std::string& key) = 0;
  // At most kMaxDeleteKeys per call (more is refused without a request);
  // the caller batches. An empty list succeeds without a request.
  [[nodiscard]] virtual S3DeleteOutcome DeleteObjects(const std::vector<std::string>& keys) = 0;
  // One page of the keys under `prefix`; an empty token asks for the first page, `max_keys`
  // 0 for the service's page size.
  [[nodiscard]] virtual S3ListPage ListObjectsPage(const std::string& prefix, const std::string& continuation_token,
                                                   int max_keys = 0) = 0;
  // Many objects fetched concurrently; one reply per key, in the order of `keys`.
  [[nodiscard]] virtual std::vector<S3Reply> GetObjects(const std::vector<std::string>& keys) = 0;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
