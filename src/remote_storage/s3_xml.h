// The XML an S3 service speaks: error bodies, ListObjectsV2 pages and DeleteObjects requests
// and results, read with libxml2 (no network, no entity expansion). Elements are matched by
// local name, so replies with or without the service's namespace read alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_storage/s3_client.h"

namespace zelvor_encrypted_index::internal::backing_store {

struct S3ErrorBody {
  std::string code;     // e.g. "NoSuchKey"
  std::string message;  // the service's text
};

// The Code and Message of an <Error> document; nothing when `xml` is not one.
[[nodiscard]] std::optional<S3ErrorBody> ParseS3ErrorBody(std::string_view xml);

// Fills the objects, truncation flag and next token of `page` from a ListBucketResult asked
// for with "encoding-type=url" (keys are URL-decoded here). Returns an error text, empty when
// the document was read; a truncated page without a next token is an error, since following
// it would list the first page again.
[[nodiscard]] std::string ParseS3ListPage(std::string_view xml, S3ListPage& page);

// The <Error> entries of a DeleteResult; nothing when `xml` is not a DeleteResult.
[[nodiscard]] std::optional<std::vector<S3DeleteFailure>> ParseS3DeleteFailures(std::string_view xml);

// A quiet <Delete> request body naming `keys`. Returns nothing when a key holds a byte that
// XML 1.0 cannot carry (control characters other than tab, line feed and carriage return).
[[nodiscard]] std::optional<std::string> S3DeleteRequestBody(const std::vector<std::string>& keys);

}  // namespace zelvor_encrypted_index::internal::backing_store
