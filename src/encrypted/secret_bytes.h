// Key material of the encrypted layer and how it is wiped.
//
// Every key, salt, seed and plaintext token list is wiped with OPENSSL_cleanse before its
// memory is released, because a plain memset before free may be optimised away.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvor_encrypted_index::internal::cryptography {

// OpenSSL frees its global state from an exit handler. The threads of an OpenMP team that a
// thread other than the main one started end on their own after that thread is joined, and
// one still ending while the process exits runs OpenSSL's per-thread clean-up against state
// the handler is freeing: the process crashed after its work was done. Asked before
// OpenSSL's first use (this runs when the library is loaded), OpenSSL keeps its state until
// the process is gone. A process that used OpenSSL before loading the library keeps the
// handler it already has.
inline const bool kOpenSslStateKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// A 32-byte key, digest, salt, seed or path state.
using Bytes32 = std::array<uint8_t, 32>;

inline void Wipe(Bytes32& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The library's own copy of a 32-byte key. It cannot be copied, because every copy is one
// more place the key must be wiped from; moving wipes the source, and the holder wipes
// itself when destroyed. Reads see the bytes as a Bytes32, so functions taking keys keep
// their std::array parameters.
class SecretKey {
 public:
  SecretKey() = default;  // all zero
  explicit SecretKey(const Bytes32& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Wipe();
    }
    return *this;
  }
  SecretKey& operator=(const Bytes32& bytes) {
    bytes_ = bytes;
    return *this;
  }
  // Takes a temporary key (a derivation's result) and wipes it.
  SecretKey& operator=(Bytes32&& bytes) {
    bytes_ = bytes;
    cryptography::Wipe(bytes);
    return *this;
  }
  ~SecretKey() { Wipe(); }

  [[nodiscard]] const Bytes32& bytes() const { return bytes_; }
  operator const Bytes32&() const { return bytes_; }  // NOLINT: reads pass it where keys are std::array
  [[nodiscard]] const uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr size_t size() { return 32; }
  [[nodiscard]] auto begin() const { return bytes_.begin(); }
  [[nodiscard]] auto end() const { return bytes_.end(); }

  void Wipe() { cryptography::Wipe(bytes_); }

 private:
  Bytes32 bytes_{};
};

// Wipes the elements and empties the vector; its capacity (now zeroed) is kept for reuse.
template <typename T>
void WipeAndClear(std::vector<T>& values) {
  if (!values.empty()) OPENSSL_cleanse(values.data(), values.size() * sizeof(T));
  values.clear();
}

}  // namespace zelvor_encrypted_index::internal::cryptography
