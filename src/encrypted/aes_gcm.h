// AES-256-GCM sealing and opening of one message on a prepared OpenSSL context: the
// common step of the item records and of the token cache entries.
//
// GCM parameters are fixed by the stored format: 32-byte key, 12-byte IV (the GCM
// default), 16-byte tag, no additional authenticated data.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::cryptography {

inline constexpr size_t kGcmIvSize = 12;
inline constexpr size_t kGcmTagSize = 16;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A new context with the key schedule installed for sealing (encrypt) or opening; null
// when OpenSSL fails. Freeing the context wipes the schedule.
[[nodiscard]] CipherContext NewGcmContext(const Bytes32& key, bool encrypt);

// Installs `key` on an existing context, replacing its previous key; false on failure.
[[nodiscard]] bool InstallGcmKey(EVP_CIPHER_CTX* context, const Bytes32& key, bool encrypt);

// Encrypts `length` bytes under `iv` into `ciphertext` and writes the tag. False when any
// OpenSSL call fails or the length exceeds what OpenSSL accepts in one call.
[[nodiscard]] bool GcmSeal(EVP_CIPHER_CTX* context, const uint8_t* iv, const uint8_t* plaintext, size_t length,
                           uint8_t* ciphertext, uint8_t* tag);

// Decrypts `length` bytes under `iv` into `plaintext` and verifies the tag. False on a tag
// mismatch or any failed call; the plaintext written so far is then unauthenticated and the
// caller must discard it.
[[nodiscard]] bool GcmOpen(EVP_CIPHER_CTX* context, const uint8_t* iv, const uint8_t* ciphertext, size_t length,
                           const uint8_t* tag, uint8_t* plaintext);

}  // namespace zelvor_encrypted_index::internal::cryptography
