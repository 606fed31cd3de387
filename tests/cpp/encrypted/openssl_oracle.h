// Independent reference computations for the tests, written against OpenSSL alone (its own
// SHA3, its MAC interface and its GCM), never against the code under test.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvor_encrypted_index::testing {

using Bytes = std::vector<uint8_t>;
using Bytes32 = std::array<uint8_t, 32>;

inline Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Takes two digits at a time, so "0aff" gives 0a ff. An odd last digit is dropped, and writing
  // the bound as i + 1 keeps an empty string from wrapping around.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline Bytes32 ToArray(const Bytes& bytes) {
  if (bytes.size() != 32) throw std::logic_error("expected 32 bytes");
  Bytes32 array;
  std::copy(bytes.begin(), bytes.end(), array.begin());
  return array;
}

inline Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

inline Bytes StringBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The key 00 01 02 .. 1f plus `offset` on every byte.
inline Bytes32 CountingKey(uint8_t offset = 0) {
  Bytes32 key;
  // The sum wraps modulo 256; an offset of 0x21 gives the bytes 21 to 40.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + offset);
  return key;
}

inline Bytes OracleDigest(const char* name, std::span<const uint8_t> data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  const int ok = EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  // The fetched digest belongs to this function, so it is released before the result check and the
  // throwing path does not leak it.
  EVP_MD_free(md);
  if (ok != 1) throw std::runtime_error("oracle digest failed");
  return out;
}

inline Bytes32 OracleSha3_256(std::span<const uint8_t> data) { return ToArray(OracleDigest("SHA3-256", data)); }

inline uint64_t OracleSha3_64(std::span<const uint8_t> data) {
  const Bytes32 digest = OracleSha3_256(data);
  uint64_t value = 0;
  // Big-endian: the first digest byte ends up in the top eight bits. SHA3-256 of "abc" begins 3a
  // 98 5d, so the value begins 0x3a985d.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

inline Bytes OracleHmac(const char* digest_name, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Room for a 512-bit digest; the length reported by the MAC call then trims it, to 32 bytes for
  // SHA3-256.
  Bytes out(64);
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name, nullptr, key.data(), key.size(), data.data(), data.size(),
                out.data(), out.size(), &length) == nullptr) {
    throw std::runtime_error("oracle HMAC failed");
  }
  out.resize(length);
  return out;
}

inline Bytes32 OracleHmacSha3_256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return ToArray(OracleHmac("SHA3-256", key, data));
}

inline Bytes LittleEndian32(uint32_t value) {
  // Shifts make the result independent of the host's byte order: 300 becomes 2c 01 00 00.
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// Leaf of a position: depth rounds of "XOR the level's bit into byte 0, then SHA3-256".
inline Bytes32 OracleLeaf(Bytes32 state, uint32_t position, uint32_t depth) {
  for (uint32_t level = 0; level < depth; ++level) {
    // Bits are taken from the highest level down: position 5 at depth 3 uses 1, 0, 1. At a depth
    // below 32 the higher bits are ignored, so at depth 2 position 4 has the leaf of position 0.
    // The modulo keeps the shift below the width of the position: at depth 33 the first level
    // shifts by 0, not 32, and uses bit 0.
    state[0] ^= static_cast<uint8_t>((position >> ((depth - 1 - level) % 32)) & 1u);
    state = OracleSha3_256(state);
  }
  return state;
}

// (token key, pad) of a leaf.
inline std::pair<uint64_t, uint64_t> OracleToken(const Bytes32& salt, const Bytes32& leaf) {
  // The first halves of salt and leaf make the token key and the second halves the pad, so the two
  // hashes share no input bytes.
  Bytes key_message(salt.begin(), salt.begin() + 16);
  key_message.insert(key_message.end(), leaf.begin(), leaf.begin() + 16);
  Bytes pad_message(salt.begin() + 16, salt.end());
  pad_message.insert(pad_message.end(), leaf.begin() + 16, leaf.end());
  return {OracleSha3_64(key_message), OracleSha3_64(pad_message)};
}

// IV || ciphertext || tag under AES-256-GCM with the given IV.
inline Bytes OracleGcmSeal(const Bytes32& key, const Bytes& iv, const Bytes& plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The IV must be 12 bytes, the GCM default that the init call reads, because the whole vector is
  // copied into the record.
  Bytes record(iv);
  Bytes ciphertext(plaintext.size() + 16);
  int length = 0;
  int total = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx, ciphertext.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  total = length;
  ok = ok && EVP_EncryptFinal_ex(ctx, ciphertext.data() + total, &length) == 1;
  Bytes tag(16);
  // The tag exists only once the final call has succeeded, hence the order of this chain.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("oracle seal failed");
  // GCM ciphertext is as long as the plaintext, so the 16 spare bytes are left out. A plaintext of
  // 40 bytes gives a record of 12 + 40 + 16 = 68.
  record.insert(record.end(), ciphertext.begin(), ciphertext.begin() + static_cast<long>(plaintext.size()));
  record.insert(record.end(), tag.begin(), tag.end());
  return record;
}

// The plaintext of IV || ciphertext || tag, or nullopt when it does not authenticate.
inline std::optional<Bytes> OracleGcmOpen(const Bytes32& key, std::span<const uint8_t> record) {
  // 28 is the IV plus the tag. A shorter record would make the subtraction below wrap; one of
  // exactly 28 bytes holds an empty plaintext.
  if (record.size() < 28) return std::nullopt;
  const size_t length = record.size() - 28;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plaintext(length + 16);
  int written = 0;
  Bytes tag(record.end() - 16, record.end());
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), record.data()) == 1 &&
            EVP_DecryptUpdate(ctx, plaintext.data(), &written, record.data() + 12, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  int final_written = 0;
  // The final call compares the tag, so bytes already decrypted are returned only after it
  // succeeds.
  ok = ok && EVP_DecryptFinal_ex(ctx, plaintext.data() + written, &final_written) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plaintext.resize(length);
  return plaintext;
}

}  // namespace zelvor_encrypted_index::testing
