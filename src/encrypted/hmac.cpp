/*
 * Computes HMAC and SHA3 digests through OpenSSL. The functions that take a mode first map it to a
 * digest, size the output from that digest and then hash; the 32-byte ones fix SHA3-256 and write
 * straight into a Bytes32. The HMAC helper reports failure as false and leaves the throw to its
 * callers, while the plain digest helper throws by itself.
 */
#include "encrypted/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "core/logger.h"
#include "encrypted/log_and_throw.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

using encrypted_index::GetLogger;
using zelvor::LogLevel;

[[noreturn]] void LogAndThrowRuntime(const std::string& message) { LogAndThrow<std::runtime_error>(message, message); }

const EVP_MD* HmacDigest(HMACMode mode) {
  switch (mode) {
    case HMACMode::SHA224: return EVP_sha224();
    case HMACMode::SHA256: return EVP_sha256();
    case HMACMode::SHA384: return EVP_sha384();
    case HMACMode::SHA512: return EVP_sha512();
    case HMACMode::SHA3_224: return EVP_sha3_224();
    case HMACMode::SHA3_256: return EVP_sha3_256();
    case HMACMode::SHA3_384: return EVP_sha3_384();
    case HMACMode::SHA3_512: return EVP_sha3_512();
  }
  // Reached only by a value outside the enum, since each enumerator returns above. The number goes
  // to the log, and the exception text stays fixed.
  GetLogger().Log(LogLevel::ERROR, "Unsupported HMAC mode: " + std::to_string(static_cast<int32_t>(mode)));
  throw std::invalid_argument("Unsupported HMAC mode");
}

// The two enums number their digests differently: 1 is SHA3-256 here but SHA-256 in HMACMode, so a
// mode must not be cast from one to the other.
const EVP_MD* Sha3Digest(SHA3Mode mode) {
  switch (mode) {
    case SHA3Mode::SHA3_224: return EVP_sha3_224();
    case SHA3Mode::SHA3_256: return EVP_sha3_256();
    case SHA3Mode::SHA3_384: return EVP_sha3_384();
    case SHA3Mode::SHA3_512: return EVP_sha3_512();
  }
  GetLogger().Log(LogLevel::ERROR, "Invalid SHA3 mode: " + std::to_string(static_cast<int32_t>(mode)));
  throw std::invalid_argument("Invalid SHA3 mode");
}

// One-shot HMAC into `output`, which must hold the digest's size. False on any failure.
bool OneShotHmac(const EVP_MD* digest, std::span<const uint8_t> key, std::span<const uint8_t> data,
                 uint8_t* output) {
  // OpenSSL takes the key length as an int, and a larger size would not survive the cast below.
  if (key.size() > INT_MAX) return false;
  unsigned int length = 0;
  return HMAC(digest, key.data(), static_cast<int>(key.size()), data.data(), data.size(), output, &length) !=
         nullptr;
}

// The output must have room for the whole digest, as EVP_DigestFinal_ex is given no buffer length
// to check against.
void DigestInto(const EVP_MD* digest, std::span<const uint8_t> data, uint8_t* output) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) LogAndThrowRuntime("Failed to create EVP_MD_CTX");
  if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), output, nullptr) != 1) {
    // Frees the context before the log call and the throw instead of during unwinding.
    context.reset();
    LogAndThrowRuntime("Failed to compute SHA3 hash");
  }
}

}  // namespace

std::vector<uint8_t> ComputeHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data, HMACMode mode) {
  const EVP_MD* digest = HmacDigest(mode);
  // The digest sets the length, for example 28 bytes for SHA224 and 64 for SHA512.
  std::vector<uint8_t> output(static_cast<size_t>(EVP_MD_get_size(digest)), 0);
  if (key.empty() || !OneShotHmac(digest, key, data, output.data())) {
    LogAndThrowRuntime("Failed to compute HMAC hash");
  }
  return output;
}

Bytes32 ComputeHMAC256(const Bytes32& key, std::span<const uint8_t> data) {
  Bytes32 output{};
  // No empty-key test is needed because the key type has a fixed size, and SHA3-256 yields exactly
  // the 32 bytes the output holds.
  if (!OneShotHmac(EVP_sha3_256(), key, data, output.data())) LogAndThrowRuntime("Failed to compute HMAC hash");
  return output;
}

std::vector<uint8_t> ComputeSHA3(std::span<const uint8_t> data, SHA3Mode mode) {
  const EVP_MD* digest = Sha3Digest(mode);
  std::vector<uint8_t> output(static_cast<size_t>(EVP_MD_get_size(digest)), 0);
  DigestInto(digest, data, output.data());
  return output;
}

Bytes32 ComputeSHA3256(const std::string& data) {
  // Hashes size() bytes, so embedded zero bytes count and the terminator does not.
  return ComputeSHA3256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Bytes32 ComputeSHA3256(std::span<const uint8_t> data) {
  Bytes32 output{};
  DigestInto(EVP_sha3_256(), data, output.data());
  return output;
}

}  // namespace zelvor_encrypted_index::internal::cryptography
