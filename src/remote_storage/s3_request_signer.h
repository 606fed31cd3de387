// Signature Version 4 signing of S3 requests (HMAC-SHA256), our own so that the transport
// (libcurl) only carries bytes: libcurl's built-in signer neither sorts nor canonically
// encodes query parameters.
//
// The caller describes a request by its decoded parts (the literal object path, raw query
// names and values) and builds the URL it sends with the same encoders used here
// (`S3UriEncode` for the path, `S3CanonicalQuery` for the query), so what is signed is
// exactly what goes on the wire. Object keys are never normalised: "a/../b" stays three
// segments.
//
// Thread safety: a signer is immutable after construction; `Sign` may run on many threads
// at once provided the clock may.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvor_encrypted_index::internal::backing_store {

using S3NameValues = std::vector<std::pair<std::string, std::string>>;

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: long-term keys, no "x-amz-security-token" header
};

struct S3SignableRequest {
  std::string method;             // "GET", "PUT", ...
  std::string host;               // the Host header as sent ("127.0.0.1:9000", "b.s3.r.amazonaws.com")
  std::string path;               // decoded, starting with "/" ("/bucket/my key?.bin")
  S3NameValues query;             // decoded names and values, any order
  S3NameValues headers;           // further headers to sign (e.g. "If-Match"); names in any case
  std::string payload_sha256;     // lower-case hex SHA-256 of the body (`S3Sha256Hex`)
};

struct S3SignedRequest {
  // Headers to send besides the caller's: "x-amz-date", "x-amz-content-sha256",
  // "x-amz-security-token" (only with a session token) and "Authorization".
  S3NameValues headers;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
};

class S3RequestSigner {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` gives the signing time (tests inject a fixed one); `region` is the bucket's.
  S3RequestSigner(S3Credentials credentials, std::string region, Clock clock = &std::chrono::system_clock::now);

  [[nodiscard]] S3SignedRequest Sign(const S3SignableRequest& request) const;

 private:
  S3Credentials credentials_;
  std::string region_;
  Clock clock_;
};

// Percent-encodes every byte except A-Z a-z 0-9 "-" "_" "." "~", and "/" when `keep_slash`.
// Upper-case hex digits.
[[nodiscard]] std::string S3UriEncode(std::string_view text, bool keep_slash);

// "name=value" pairs, both encoded with S3UriEncode (slashes too), sorted by encoded name then
// encoded value and joined by "&"; a name without value gives "name=".
[[nodiscard]] std::string S3CanonicalQuery(const S3NameValues& query);

// Lower-case hex SHA-256 of `bytes`.
[[nodiscard]] std::string S3Sha256Hex(std::string_view bytes);

}  // namespace zelvor_encrypted_index::internal::backing_store
