// How S3ConnectionManager::CreateClient makes a client, and the seam through which a test
// makes it build another (a wrapper that injects faults around the real client, say).
#pragma once

#include <functional>
#include <memory>

#include "remote_storage/s3_client.h"
#include "remote_storage/s3_config.h"

namespace zelvor_encrypted_index::internal::backing_store {

using S3ClientMaker = std::function<std::shared_ptr<S3Client>(const S3Config&)>;

// The real client over libcurl, with credentials found as s3_credentials.h says.
[[nodiscard]] std::shared_ptr<S3Client> MakeS3HttpClient(const S3Config& config);

// For tests: while it lives, CreateClient calls `maker` instead of MakeS3HttpClient. Scopes
// nest; each restores the maker that was in place when it was made. Clients the manager
// already holds are not remade, so install it before the first store of a cache key.
class ScopedS3ClientMaker {
 public:
  explicit ScopedS3ClientMaker(S3ClientMaker maker);
  ~ScopedS3ClientMaker();
  ScopedS3ClientMaker(const ScopedS3ClientMaker&) = delete;
  ScopedS3ClientMaker& operator=(const ScopedS3ClientMaker&) = delete;

 private:
  S3ClientMaker previous_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
