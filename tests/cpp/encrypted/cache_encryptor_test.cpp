// The key of a token-cache encryptor leaves no copy behind once the encryptor is gone.
#include "encrypted/cache_encryptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

// Reads an encryptor's key, only ever masked, so the test itself holds no copy of it.
struct AESEncryptorTestPeer {
  static Bytes32 MaskedKey(const AESEncryptor& encryptor, uint8_t mask) {
    Bytes32 masked;
    for (size_t i = 0; i < masked.size(); ++i) masked[i] = encryptor.key_[i] ^ mask;
    return masked;
  }
};

namespace {

constexpr uint8_t kMask = 0xA5;
// Larger mappings are reserved address space (sanitizer shadow memory), not data.
constexpr size_t kLargestScannedMapping = size_t{1} << 30;
constexpr size_t kReadPiece = size_t{1} << 20;

size_t CopiesIn(const std::vector<uint8_t>& bytes, size_t length, const Bytes32& masked) {
  size_t copies = 0;
  const uint8_t first = masked[0] ^ kMask;
  for (size_t at = 0; at + masked.size() <= length; ++at) {
    if (bytes[at] != first) continue;
    size_t i = 1;
    while (i < masked.size() && bytes[at + i] == (masked[i] ^ kMask)) ++i;
    if (i == masked.size()) ++copies;
  }
  return copies;
}

// Copies of the key (given masked with kMask) in the process's private writable mappings:
// heap, stacks and anonymous memory. Read through /proc/self/mem, so pages that cannot be
// read are skipped instead of faulting.
size_t CopiesInProcessMemory(const Bytes32& masked) {
  std::ifstream maps("/proc/self/maps");
  const int memory = open("/proc/self/mem", O_RDONLY);
  if (memory < 0) ADD_FAILURE() << "cannot open /proc/self/mem";
  std::vector<uint8_t> buffer(kReadPiece + masked.size());
  size_t copies = 0;
  std::string line;
  while (memory >= 0 && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (permissions.rfind("rw", 0) != 0 || line.find("[vvar]") != std::string::npos) continue;
    const size_t dash = range.find('-');
    const uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > kLargestScannedMapping) continue;
    // Pieces overlap by a key's length, so a copy across a piece boundary is seen too.
    for (uint64_t at = begin; at < end; at += kReadPiece) {
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(end - at, buffer.size()));
      const ssize_t got = pread(memory, buffer.data(), wanted, static_cast<off_t>(at));
      if (got > 0) copies += CopiesIn(buffer, static_cast<size_t>(got), masked);
    }
  }
  if (memory >= 0) close(memory);
  // The buffer held the pieces read, the key among them while it lived: a freed block that
  // the allocator keeps as it is (AddressSanitizer's quarantine does) would be found later.
  cryptography::WipeAndClear(buffer);
  return copies;
}

TEST(CacheEncryptorTest, NoCopyOfTheKeyOutlivesTheEncryptor) {
  Bytes32 masked;
  {
    const AESEncryptor encryptor;
    masked = AESEncryptorTestPeer::MaskedKey(encryptor, kMask);
    const std::vector<uint8_t> plaintext(60, 7);
    const EncryptedCacheEntry entry = encryptor.encrypt(plaintext).value();
    ASSERT_EQ(encryptor.decrypt(entry), plaintext);
    ASSERT_GE(CopiesInProcessMemory(masked), 1u) << "the search does not see the live key";
  }
  EXPECT_EQ(CopiesInProcessMemory(masked), 0u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
