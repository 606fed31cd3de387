/*
 * Splits AES-256-GCM into a keying step and a per-message step. A context gets its key once,
 * through InstallGcmKey or NewGcmContext, and each GcmSeal or GcmOpen then sets just a new IV, so
 * one key schedule serves many messages. OpenSSL failures come back as false or null for the
 * caller to handle.
 */
#include "encrypted/aes_gcm.h"

#include <climits>

namespace zelvor_encrypted_index::internal::cryptography {

bool InstallGcmKey(EVP_CIPHER_CTX* context, const Bytes32& key, bool encrypt) {
  return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
}

CipherContext NewGcmContext(const Bytes32& key, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (context && !InstallGcmKey(context.get(), key, encrypt)) context.reset();
  return context;
}

bool GcmSeal(EVP_CIPHER_CTX* context, const uint8_t* iv, const uint8_t* plaintext, size_t length,
             uint8_t* ciphertext, uint8_t* tag) {
  // OpenSSL takes the length as an int, so a larger value would be cut by the cast below.
  if (length > INT_MAX) return false;
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv) != 1) return false;
  int written = 0;
  // An empty message needs no update (and may come with null pointers).
  if (length > 0 &&
      EVP_EncryptUpdate(context, ciphertext, &written, plaintext, static_cast<int>(length)) != 1) {
    return false;
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(context, ciphertext + written, &final_written) != 1) return false;
  // The tag can be read only once the final call has finished the message.
  return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) == 1;
}

bool GcmOpen(EVP_CIPHER_CTX* context, const uint8_t* iv, const uint8_t* ciphertext, size_t length,
             const uint8_t* tag, uint8_t* plaintext) {
  if (length > INT_MAX) return false;
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv) != 1) return false;
  int written = 0;
  if (length > 0 &&
      EVP_DecryptUpdate(context, plaintext, &written, ciphertext, static_cast<int>(length)) != 1) {
    return false;
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<uint8_t*>(tag)) != 1) {
    return false;
  }
  int final_written = 0;
  // The tag is compared in this call, after the plaintext has been written, so output counts as
  // authentic only once this returns true.
  return EVP_DecryptFinal_ex(context, plaintext + written, &final_written) > 0;
}

}  // namespace zelvor_encrypted_index::internal::cryptography
