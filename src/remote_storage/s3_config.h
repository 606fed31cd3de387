// The S3 store's address, read from the connection string of its DBConfig.
//
// Two forms, chosen by the start of the text (case-sensitive):
// - "s3://BUCKET[?QUERY]": everything up to the first "?" is the bucket, used as written (a "/"
//   stays in the name). The query holds "&"-separated key=value pieces; keys are compared as
//   written, values are URL-decoded; known keys are "region", "prefix", "endpoint",
//   "access_key", "secret_key" and "use_path_style" ("1" or "true"), others are ignored and a
//   repeated key takes its last value.
// - "https://" or "http://" [ACCESS_KEY[":"SECRET_KEY]"@"] BUCKET ".s3." REGION ["." ...]: the
//   provider's regional endpoint with virtual-host addressing; credentials are URL-decoded.
#pragma once

#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

struct S3Config {
  std::string bucket;               // never empty once parsed
  std::string region = "us-east-1";
  std::string prefix;               // put before every object key; empty or ending in "/"
  std::string endpoint;             // an S3-compatible service instead of the provider's
  std::string access_key;           // static credentials when both keys are set
  std::string secret_key;
  bool use_path_style = false;      // path-style requested (always used with an endpoint)

  // Whether requests name the bucket in the path rather than in the host.
  [[nodiscard]] bool PathStyle() const { return !endpoint.empty() || use_path_style; }

  // Stores whose keys are equal share one client: bucket, region, endpoint, access key, a
  // hash of the secret key and the addressing style, so that stores with different
  // credentials never act as one identity. The secret itself never appears in it. Not for
  // logs: the access key and the hash would tell a reader of the log which credentials a
  // store uses (an unsalted hash confirms a guessed secret); logs name LogName.
  [[nodiscard]] std::string GetCacheKey() const;

  // The client's place as log lines name it: bucket, region and endpoint, no credentials.
  [[nodiscard]] std::string LogName() const;
};

// Throws std::invalid_argument for an unknown scheme, an empty bucket, or an https/http host
// without ".s3.", bucket or region.
[[nodiscard]] S3Config ParseS3ConnectionString(const std::string& text);

// The URL an endpoint as written names: "https://" put before it when it names no scheme, and
// its final "/"s removed ("127.0.0.1:9000/" is "https://127.0.0.1:9000").
[[nodiscard]] std::string S3EndpointUrl(std::string endpoint);

// One left-to-right pass: "+" becomes a space, "%" and two hexadecimal digits become that
// byte; anything else, including a "%" not followed by two hexadecimal digits, is copied.
[[nodiscard]] std::string UrlDecode(const std::string& text);

}  // namespace zelvor_encrypted_index::internal::backing_store
