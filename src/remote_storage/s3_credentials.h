// Where an S3 client's identity comes from, in this order:
// 1. the keys in the store's address, when both the access key and the secret key are set;
// 2. the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (both set and not empty),
//    with AWS_SESSION_TOKEN when set;
// 3. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), the
//    profile named by AWS_PROFILE or "default": aws_access_key_id, aws_secret_access_key and
//    optionally aws_session_token.
// The instance-metadata service is never asked: no request leaves the machine to find keys.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "remote_storage/s3_config.h"
#include "remote_storage/s3_request_signer.h"

namespace zelvor_encrypted_index::internal::backing_store {

// The value of an environment variable, or nothing when it is not set.
using S3EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
[[nodiscard]] std::optional<std::string> ProcessEnvironment(const std::string& name);

// Throws std::runtime_error beginning "No S3 credentials found" and saying where it looked
// when no source gives both keys.
[[nodiscard]] S3Credentials ResolveS3Credentials(const S3Config& config,
                                                 const S3EnvironmentLookup& environment = ProcessEnvironment);

}  // namespace zelvor_encrypted_index::internal::backing_store
