#include "encrypted/cache_encryptor.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "encrypted/aes_gcm.h"
#include "encrypted/log_and_throw.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::CipherContext;
using cryptography::kGcmIvSize;
using cryptography::kGcmTagSize;

// This thread's pair of contexts; they are made on first use and freed with the thread.
struct ThreadContexts {
  CipherContext encryption{EVP_CIPHER_CTX_new()};
  CipherContext decryption{EVP_CIPHER_CTX_new()};
};

ThreadContexts& ContextsOfThisThread() {
  thread_local ThreadContexts contexts;
  return contexts;
}

// Empties a context of this thread when a call ends. The contexts outlive every encryptor,
// and a key schedule left in one holds the key itself (its first round keys are the key's
// bytes) after the encryptor has wiped its own copy. Resetting frees the schedule wiped;
// installing the next key would free and remake it anyway.
struct KeyDroppedOnExit {
  EVP_CIPHER_CTX* context;
  ~KeyDroppedOnExit() {
    if (context != nullptr) EVP_CIPHER_CTX_reset(context);
  }
};

}  // namespace

AESEncryptor::AESEncryptor() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    const char* message = "Failed to generate the token cache key";
    LogAndThrow<std::runtime_error>(message, message);
  }
}

AESEncryptor::~AESEncryptor() { cryptography::Wipe(key_); }

std::optional<EncryptedCacheEntry> AESEncryptor::encrypt(std::span<const uint8_t> plaintext) const {
  EncryptedCacheEntry entry{std::vector<uint8_t>(kGcmIvSize, 0), std::vector<uint8_t>(plaintext.size(), 0),
                            std::vector<uint8_t>(kGcmTagSize, 0)};
  if (RAND_bytes(entry.iv.data(), static_cast<int>(entry.iv.size())) != 1) return std::nullopt;
  EVP_CIPHER_CTX* context = ContextsOfThisThread().encryption.get();
  const KeyDroppedOnExit dropped{context};
  if (context == nullptr || !cryptography::InstallGcmKey(context, key_, /*encrypt=*/true) ||
      !cryptography::GcmSeal(context, entry.iv.data(), plaintext.data(), plaintext.size(), entry.ciphertext.data(),
                             entry.tag.data())) {
    return std::nullopt;
  }
  return entry;
}

bool AESEncryptor::decryptInto(const EncryptedCacheEntry& entry, std::vector<uint8_t>& output) const {
  output.resize(entry.ciphertext.size());
  EVP_CIPHER_CTX* context = ContextsOfThisThread().decryption.get();
  const KeyDroppedOnExit dropped{context};
  const bool authentic = entry.iv.size() == kGcmIvSize && entry.tag.size() == kGcmTagSize && context != nullptr &&
                         cryptography::InstallGcmKey(context, key_, /*encrypt=*/false) &&
                         cryptography::GcmOpen(context, entry.iv.data(), entry.ciphertext.data(),
                                               entry.ciphertext.size(), entry.tag.data(), output.data());
  if (!authentic) cryptography::WipeAndClear(output);
  return authentic;
}

std::optional<std::vector<uint8_t>> AESEncryptor::decrypt(const EncryptedCacheEntry& entry) const {
  std::vector<uint8_t> plaintext;
  if (!decryptInto(entry, plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
