/*
 * Turns a described S3 request into the headers that authenticate it. Sign reads the clock,
 * gathers the headers, and builds in turn a canonical request, a string to sign that holds its
 * hash, and an HMAC signature over that string. The encoders and trimming helpers fix one byte
 * form for each part, since a single differing byte gives another signature. OpenSSL failures in
 * hashing surface as std::runtime_error.
 */
#include "remote_storage/s3_request_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <stdexcept>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
constexpr std::string_view kScopeEnd = "aws4_request";

using Digest = std::array<unsigned char, 32>;

// The high half of each byte comes first, so 0xa7 gives "a7" and a 32-byte digest gives 64
// characters.
std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// Key and message are passed with explicit lengths, so a raw digest holding zero bytes works as a
// key.
Digest Hmac(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed while signing an S3 request");
  }
  return out;
}

// A view of the raw 32 bytes, not of hex text. It borrows from the digest, which must outlive it.
std::string_view AsText(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// "20261212T213000Z"
std::string AmzTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Sixteen characters and the terminating zero; a longer format would need a larger buffer.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The signature's character classes are ASCII ones. The <cctype> functions follow the
// process's locale (Python sets it from the environment), under which a Latin-1 letter
// would count as unreserved or a no-break space as white space, and the request would be
// signed over other bytes than the service canonicalises.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Header values are signed with outer white space removed and inner runs of white space
// collapsed to one space.
std::string TrimAll(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (const char c : value) {
    if (IsAsciiSpace(c)) {
      // A run of white space is only remembered, and written once a later character proves it is
      // an inner one. Leading runs are dropped because the output is still empty, trailing ones
      // because nothing follows: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string S3UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up index the digit table correctly: 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    }
  }
  return out;
}

std::string S3CanonicalQuery(const S3NameValues& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(S3UriEncode(name, false), S3UriEncode(value, false));
  // Sorting must follow encoding, which can change the order: "a-" precedes "a/" as raw text, but
  // "a%2F" precedes "a-". Comparing pairs rather than joined text also puts name "a" before "a-",
  // although "=" sorts after "-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string S3Sha256Hex(std::string_view bytes) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed while signing an S3 request");
  }
  return Hex(out.data(), out.size());
}

S3RequestSigner::S3RequestSigner(S3Credentials credentials, std::string region, Clock clock)
    : credentials_(std::move(credentials)), region_(std::move(region)), clock_(std::move(clock)) {}

S3SignedRequest S3RequestSigner::Sign(const S3SignableRequest& request) const {
  // The clock is read once, so the date in the scope cannot disagree with the timestamp when a
  // call straddles midnight UTC.
  const std::string timestamp = AmzTimestamp(clock_());
  const std::string date = timestamp.substr(0, 8);

  S3SignedRequest signed_request;
  signed_request.headers.emplace_back("x-amz-date", timestamp);
  signed_request.headers.emplace_back("x-amz-content-sha256", request.payload_sha256);
  if (!credentials_.session_token.empty()) {
    signed_request.headers.emplace_back("x-amz-security-token", credentials_.session_token);
  }

  // Repeated names are signed once, their values joined by "," in the order given.
  std::map<std::string, std::string> canonical_headers{{"host", TrimAll(request.host)}};
  // Lower-casing first makes "If-Match" and "if-match" one entry. A caller's header named "Host"
  // is likewise joined to the host value already in the map.
  const auto add_header = [&canonical_headers](const std::string& name, const std::string& value) {
    auto [it, inserted] = canonical_headers.try_emplace(Lower(name), TrimAll(value));
    if (!inserted) it->second.append(",").append(TrimAll(value));
  };
  for (const auto& [name, value] : request.headers) add_header(name, value);
  for (const auto& [name, value] : signed_request.headers) add_header(name, value);

  std::string header_block;
  std::string signed_names;
  // The map yields names in byte order, and one loop builds both texts so that they list the same
  // headers. Each header line ends in a newline; the extra one added after the block below leaves
  // the blank line the format requires.
  for (const auto& [name, value] : canonical_headers) {
    header_block += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += name;
  }

  signed_request.canonical_request = request.method + "\n" + S3UriEncode(request.path, true) + "\n" +
                                     S3CanonicalQuery(request.query) + "\n" + header_block + "\n" + signed_names +
                                     "\n" + request.payload_sha256;

  // For region "eu-west-1" this could be "20261212/eu-west-1/s3/aws4_request". The same text goes
  // into the string to sign and the Credential field, which must agree.
  const std::string scope = date + "/" + region_ + "/" + std::string(kService) + "/" + std::string(kScopeEnd);
  signed_request.string_to_sign = std::string(kAlgorithm) + "\n" + timestamp + "\n" + scope + "\n" +
                                  S3Sha256Hex(signed_request.canonical_request);

  // Each digest keys the next step as raw bytes, which ties the final key to one day, region and
  // service. The digests are named variables because AsText only borrows them.
  const Digest date_key = Hmac("AWS4" + credentials_.secret_key, date);
  const Digest region_key = Hmac(AsText(date_key), region_);
  const Digest service_key = Hmac(AsText(region_key), kService);
  const Digest signing_key = Hmac(AsText(service_key), kScopeEnd);
  const Digest signature = Hmac(AsText(signing_key), signed_request.string_to_sign);
  signed_request.signature = Hex(signature.data(), signature.size());

  // Appended last because it carries the signature and so cannot be among the signed headers.
  signed_request.headers.emplace_back(
      "Authorization", std::string(kAlgorithm) + " Credential=" + credentials_.access_key + "/" + scope +
                           ", SignedHeaders=" + signed_names + ", Signature=" + signed_request.signature);
  return signed_request;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
