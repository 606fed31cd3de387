/*
 * Turns a connection string into an S3Config and derives from it the names by which clients are
 * shared and logged. ParseS3ConnectionString picks the form by the scheme and hands the text to
 * one of two parsers, which start from the defaults of S3Config and overwrite what the text gives.
 * They work on views into the caller's string but store copies, so the result does not depend on
 * that string afterwards.
 */
#include "remote_storage/s3_config.h"

#include <stdexcept>
#include <string_view>

#include "remote_storage/s3_request_signer.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr std::string_view kS3Scheme = "s3://";

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for any other character; UrlDecode
// tests for the negative value before it uses the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ApplyQueryPiece(std::string_view piece, S3Config& config) {
  const size_t equals = piece.find('=');
  // A piece without "=" changes nothing. This also covers the empty piece left by a trailing or
  // doubled "&".
  if (equals == std::string_view::npos) return;
  const std::string_view key = piece.substr(0, equals);
  // The split is at the first "=", so a value may itself contain "=". A literal "+" in a secret
  // key must be written "%2B", because decoding turns a bare "+" into a space.
  std::string value = UrlDecode(std::string(piece.substr(equals + 1)));
  if (key == "region") {
    config.region = std::move(value);
  } else if (key == "prefix") {
    config.prefix = std::move(value);
    // Tested after decoding, so "idx" and "idx%2F" both give "idx/". An empty prefix stays empty,
    // otherwise object keys would begin with "/".
    if (!config.prefix.empty() && config.prefix.back() != '/') config.prefix.push_back('/');
  } else if (key == "endpoint") {
    config.endpoint = std::move(value);
  } else if (key == "access_key") {
    config.access_key = std::move(value);
  } else if (key == "secret_key") {
    config.secret_key = std::move(value);
  } else if (key == "use_path_style") {
    config.use_path_style = value == "1" || value == "true";
  }
}

S3Config ParseS3Form(std::string_view rest) {
  S3Config config;
  const size_t question = rest.find('?');
  // Without a "?" the position is npos and substr takes the whole text; the split at "&" below
  // relies on the same behaviour for the last piece.
  config.bucket = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    while (true) {
      const size_t amp = query.find('&');
      ApplyQueryPiece(query.substr(0, amp), config);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (config.bucket.empty()) throw std::invalid_argument("S3 bucket name is required in connection string");
  return config;
}

S3Config ParseHttpsForm(std::string_view text) {
  S3Config config;
  std::string_view host = text.substr(text.find("://") + 3);
  // The first "@" ends the credentials, so one inside a key must be written "%40". They are cut at
  // the first ":" before decoding, which lets an encoded colon stay part of the access key.
  if (const size_t at = host.find('@'); at != std::string_view::npos) {
    const std::string_view credentials = host.substr(0, at);
    const size_t colon = credentials.find(':');
    config.access_key = UrlDecode(std::string(credentials.substr(0, colon)));
    if (colon != std::string_view::npos) config.secret_key = UrlDecode(std::string(credentials.substr(colon + 1)));
    host.remove_prefix(at + 1);
  }
  // For "bkt.s3.eu-west-1.amazonaws.com/x" the marker is at 3, so the bucket is "bkt"; the region
  // starts at 3 + 4 = 7 and runs to the next dot, giving "eu-west-1". What follows the region is
  // not read.
  const size_t marker = host.find(".s3.");
  if (marker == std::string_view::npos) {
    throw std::invalid_argument(
        "Invalid HTTPS S3 URI: host must contain '.s3.' (expected <bucket>.s3.<region>.amazonaws.com)");
  }
  config.bucket = std::string(host.substr(0, marker));
  if (config.bucket.empty()) throw std::invalid_argument("Invalid HTTPS S3 URI: bucket name is empty");
  // The region ends at the next label, or where a path or query begins.
  const std::string_view after = host.substr(marker + 4);
  config.region = std::string(after.substr(0, after.find_first_of("./?")));
  if (config.region.empty()) throw std::invalid_argument("Invalid HTTPS S3 URI: region is empty");
  return config;
}

}  // namespace

std::string S3Config::LogName() const { return bucket + "|" + region + "|" + endpoint; }

// With bucket "b", the default region and no endpoint or access key, this gives "b|us-east-1|||",
// 16 digits of the hash, then "|virtual". The prefix is left out, so stores that differ only in
// prefix share a client. A new setting that changes how a client behaves must be added here, or
// stores that differ in it would share one.
std::string S3Config::GetCacheKey() const {
  return LogName() + "|" + access_key + "|" + S3Sha256Hex(secret_key).substr(0, 16) + "|" +
         (PathStyle() ? "path" : "virtual");
}

S3Config ParseS3ConnectionString(const std::string& text) {
  const std::string_view view = text;
  if (view.starts_with("https://") || view.starts_with("http://")) return ParseHttpsForm(view);
  if (view.starts_with(kS3Scheme)) return ParseS3Form(view.substr(kS3Scheme.size()));
  throw std::invalid_argument("Invalid S3 connection string: must start with 's3://' or 'https://'");
}

std::string S3EndpointUrl(std::string endpoint) {
  // S3HttpClient takes the host from what follows "://", so the result has to carry a scheme.
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/". Output is not scanned again, so "%252F"
      // becomes "%2F" and not "/".
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
