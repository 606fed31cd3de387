// The S3 server scripts/test-services started (moto, checking signatures), as the S3 store's
// tests address it. Each test process writes below a key prefix of its own, since the tests
// share one bucket and run in parallel.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "remote_storage/s3_client.h"
#include "remote_storage/s3_client_maker.h"
#include "remote_storage/s3_config.h"
#include "remote_storage/s3_request_signer.h"
#include "test_services.h"

namespace zelvor_encrypted_index::testing_support {

inline constexpr const char* kS3 = "ZELVOR_TEST_S3";
inline constexpr const char* kS3Bucket = "zelvor-test";

// "s3://zelvor-test?endpoint=...&access_key=...&secret_key=...&prefix=<prefix>". A non-empty
// `endpoint_suffix` (say "/") names the same server under another shared-client key, so a
// test can give that address a client of its own (ScopedS3ClientMaker).
inline std::string S3Address(const std::string& prefix, const std::string& endpoint_suffix = "") {
  using internal::backing_store::S3UriEncode;
  const std::string keys = RequireTestService("ZELVOR_TEST_S3_KEYS");
  const size_t colon = keys.find(':');
  return std::string("s3://") + kS3Bucket + "?endpoint=" + S3UriEncode(RequireTestService(kS3) + endpoint_suffix, false) +
         "&access_key=" + S3UriEncode(keys.substr(0, colon), false) +
         "&secret_key=" + S3UriEncode(keys.substr(colon + 1), false) + "&prefix=" + S3UriEncode(prefix, false);
}

// A prefix no other test process uses.
inline std::string ProcessPrefix(const std::string& name) { return name + "-" + std::to_string(::getpid()) + "/"; }

// A client of its own on the test bucket, for looking at what the store wrote.
inline std::shared_ptr<internal::backing_store::S3Client> InspectionClient() {
  return internal::backing_store::MakeS3HttpClient(internal::backing_store::ParseS3ConnectionString(S3Address("")));
}

// Every object name under `prefix`.
inline std::vector<std::string> ObjectsUnder(const std::string& prefix) {
  const std::shared_ptr<internal::backing_store::S3Client> client = InspectionClient();
  std::vector<std::string> names;
  std::string token;
  do {
    const internal::backing_store::S3ListPage page = client->ListObjectsPage(prefix, token);
    if (!page.reply.ok()) throw std::runtime_error("listing " + prefix + ": " + page.reply.error);
    for (const auto& object : page.objects) names.push_back(object.key);
    token = page.truncated ? page.next_continuation_token : "";
  } while (!token.empty());
  return names;
}

}  // namespace zelvor_encrypted_index::testing_support
