// Key material of the encrypted layer and how it is wiped.
//
// Every key, salt, seed and plaintext token list is wiped with OPENSSL_cleanse before its
// memory is released, because a plain memset before free may be optimised away.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <vector>

namespace zelvor_encrypted_index::internal::cryptography {

// A 32-byte key, digest, salt, seed or path state.
using Bytes32 = std::array<uint8_t, 32>;

inline void Wipe(Bytes32& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Wipes the elements and empties the vector; its capacity (now zeroed) is kept for reuse.
template <typename T>
void WipeAndClear(std::vector<T>& values) {
  if (!values.empty()) OPENSSL_cleanse(values.data(), values.size() * sizeof(T));
  values.clear();
}

}  // namespace zelvor_encrypted_index::internal::cryptography
