// The S3 store's view of its bucket: single objects read, written and deleted by name, paged
// listing, deletion in bulk and downloads of many objects at once, with the store's error
// texts. Everything goes through one shared S3Client.
//
// Reads treat a missing object (404 other than a missing bucket) as empty bytes; an object
// of zero bytes and a missing one look the same to every caller. A reply whose size cannot be
// told (no Content-Length) or whose body is shorter than announced is an error, never an
// empty object: a truncated slab or tombstone set must not pass for an absent one.
//
// Thread rules: every member may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_storage/s3_client.h"

namespace zelvor_encrypted_index::internal::backing_store {

struct VersionedObject {
  std::vector<uint8_t> bytes;  // empty when the object does not exist
  std::string etag;            // empty when the object does not exist
};

// What is left after a bulk deletion.
struct BulkDeleteResult {
  size_t remaining = 0;   // names that may still exist
  std::string first_error;  // the first failure's text; empty when remaining is 0
};

class S3Objects {
 public:
  explicit S3Objects(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}

  // Throws std::runtime_error "Failed to get object <name>: <message>", "Failed to determine
  // object size for key: <name>" or "Partial read for key: <name> (expected <n> bytes, got <m>)".
  [[nodiscard]] std::vector<uint8_t> Get(const std::string& name) const;
  [[nodiscard]] VersionedObject GetWithETag(const std::string& name) const;
  // Throws std::runtime_error "Failed to put object <name>: <message>".
  void Put(const std::string& name, const uint8_t* data, size_t length) const;
  // Writes only over `etag` (If-Match), or only when absent (If-None-Match: *) when `etag` is
  // empty. Returns the new ETag, or nothing when the service refused the condition (409 or
  // 412, or 404 when the object to write over is gone). Other failures throw "Failed to put object conditionally <name>: <message>".
  [[nodiscard]] std::optional<std::string> PutConditional(const std::string& name, const uint8_t* data, size_t length,
                                                          const std::string& etag) const;
  // A missing object is no error; others throw "Failed to delete object <name>: <message>".
  void Delete(const std::string& name) const;
  // The object's ETag now; empty when it does not exist. Throws "Failed to head object
  // <name>: <message>".
  [[nodiscard]] std::string CurrentETag(const std::string& name) const;
  // True exactly when a head request succeeds (a network failure gives false).
  [[nodiscard]] bool Exists(const std::string& name) const;
  // Every name under `prefix`, in the service's (ascending byte) order, following
  // continuation tokens. Throws "Failed to list objects with prefix <prefix>: <message>".
  [[nodiscard]] std::vector<std::string> List(const std::string& prefix) const;
  // Deletes `names` in requests of at most 1,000, trying every request whatever the others
  // did, and examining every per-name failure.
  [[nodiscard]] BulkDeleteResult DeleteAll(const std::vector<std::string>& names) const;
  // The bytes of every name, fetched concurrently, by position. A name that vanished reads as
  // empty. After every request has ended, the first other failure throws
  // std::runtime_error(failure_prefix + its message).
  [[nodiscard]] std::vector<std::vector<uint8_t>> GetAll(const std::vector<std::string>& names,
                                                         const std::string& failure_prefix) const;

  [[nodiscard]] S3Client& client() const { return *client_; }

 private:
  std::shared_ptr<S3Client> client_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
