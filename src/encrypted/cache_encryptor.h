// AES-256-GCM encryption of token cache entries under a key that never leaves the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

using cryptography::Bytes32;

// One AES-256-GCM record split into its fields: a 12-byte IV, the ciphertext (as long as
// the plaintext) and a 16-byte tag; no additional data.
struct EncryptedCacheEntry {
  std::vector<uint8_t> iv;
  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> tag;
};

// Holds a random 32-byte key, wiped on destruction.
//
// Thread safety: every member may be called from any number of threads at once. Each
// thread keeps one pair of cipher contexts (encryption, decryption), made on its first use
// and freed when the thread ends; all encryptors of a thread share the pair, and each call
// installs its own key and empties the context again before it returns, so no key schedule
// stays in a thread's context once its encryptor is gone.
class AESEncryptor {
 public:
  // Draws the key from the cryptographic random source; throws std::runtime_error (after
  // logging) when the draw fails.
  AESEncryptor();
  ~AESEncryptor();
  AESEncryptor(const AESEncryptor&) = delete;
  AESEncryptor& operator=(const AESEncryptor&) = delete;

  // The plaintext under a fresh random IV; nullopt when the IV draw or a cipher call
  // fails (a record under a repeated or zero IV must never be produced).
  [[nodiscard]] std::optional<EncryptedCacheEntry> encrypt(std::span<const uint8_t> plaintext) const;

  // Decrypts into `output` (resized to the ciphertext length). Returns true only when the
  // entry is well formed and its tag verifies; otherwise `output` is wiped and emptied.
  [[nodiscard]] bool decryptInto(const EncryptedCacheEntry& entry, std::vector<uint8_t>& output) const;

  // The plaintext, or nullopt when the entry does not authenticate.
  [[nodiscard]] std::optional<std::vector<uint8_t>> decrypt(const EncryptedCacheEntry& entry) const;

 private:
  friend struct AESEncryptorTestPeer;

  Bytes32 key_{};
};

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
