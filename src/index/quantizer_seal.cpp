/*
 * Seals a set by serializing it and encrypting the bytes record by record, and opens it by
 * decrypting all records into one buffer that is then parsed in place. Sealing is serial and
 * reuses one keyed cipher context with a new IV per chunk; opening gives each parallel block its
 * own context and its own range of the buffer. Blocks report failures as counts, and parsing
 * starts only when their sum is zero.
 */
#include "index/quantizer_seal.h"

#include <omp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "index/quantizer_image.h"

namespace zelvor {
namespace {

using Sealed = SealedQuantizers;

// Owns one OpenSSL context and frees it on every exit, exceptions included; a copy would free it
// twice. Allocation may leave ctx null, so users test it before the first call.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

void Require(bool ok, const char* failure) {
  if (!ok) throw std::runtime_error(failure);
}

// Encrypts one chunk (the `length` image bytes at `plain`, completed with zeros) into `record`.
void SealChunk(EVP_CIPHER_CTX* ctx, const uint8_t* plain, uint64_t length, uint8_t* record) {
  static const uint8_t kZeros[Sealed::kChunkSize] = {};
  uint8_t* iv = record;
  uint8_t* cipher = record + Sealed::kIvSize;
  uint8_t* tag = cipher + Sealed::kChunkSize;
  int written = 0;
  // The null cipher and key keep those already set on ctx, so the caller must have initialized it;
  // only the IV changes. GCM requires that an IV is not used twice under one key.
  Require(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1, "Failed to reinit encryption with IV");
  Require(EVP_EncryptUpdate(ctx, cipher, &written, plain, static_cast<int>(length)) == 1, "Encryption update failed");
  // GCM output is as long as its input, so the padding continues exactly where the data stopped:
  // 1,000 image bytes are followed by 64,536 encrypted zeros.
  if (length < Sealed::kChunkSize) {
    Require(EVP_EncryptUpdate(ctx, cipher + length, &written, kZeros, static_cast<int>(Sealed::kChunkSize - length)) == 1,
            "Encryption padding failed");
  }
  // Finalizing adds no ciphertext in GCM but completes the tag, so it has to come before the tag
  // is read.
  Require(EVP_EncryptFinal_ex(ctx, cipher + Sealed::kChunkSize, &written) == 1, "Encryption finalization failed");
  Require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, Sealed::kTagSize, tag) == 1, "Failed to get encryption tag");
}

// Decrypts chunks [first, last) into `plain`; returns how many failed.
int OpenChunks(const std::array<uint8_t, 32>& key, const Sealed& sealed, uint64_t first, uint64_t last,
               uint8_t* plain) {
  // Blocks past the last chunk arrive as empty ranges and must not count as failures.
  if (first >= last) return 0;
  CipherContext context;
  if (context.ctx == nullptr || EVP_DecryptInit_ex(context.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    // A context that cannot be set up counts as one failure for the whole range, which is enough
    // for the caller to reject the image.
    return 1;
  }
  int failures = 0;
  for (uint64_t c = first; c < last; ++c) {
    const uint8_t* record = sealed.blob.data() + c * Sealed::kRecordSize;
    const uint8_t* cipher = record + Sealed::kIvSize;
    uint8_t* out = plain + c * Sealed::kChunkSize;
    int written = 0;
    // The update writes clear bytes to `out` before the final call checks the tag, so they are
    // unverified until this whole chain has succeeded.
    const bool ok =
        EVP_CIPHER_CTX_ctrl(context.ctx, EVP_CTRL_GCM_SET_TAG, Sealed::kTagSize,
                            const_cast<uint8_t*>(cipher + Sealed::kChunkSize)) == 1 &&
        EVP_DecryptInit_ex(context.ctx, nullptr, nullptr, nullptr, record) == 1 &&
        EVP_DecryptUpdate(context.ctx, out, &written, cipher, static_cast<int>(Sealed::kChunkSize)) == 1 &&
        EVP_DecryptFinal_ex(context.ctx, out + written, &written) == 1;
    if (!ok) ++failures;
  }
  return failures;
}

}  // namespace

SealedQuantizers SealQuantizers(const std::array<uint8_t, 32>& key, const QuantizerSet& set) {
  std::vector<uint8_t> image = SerializeQuantizerImage(set);
  // Declared after `image`, so it is destroyed first and cleanses the bytes while the vector still
  // holds them, also when a Require below throws.
  struct WipeImage {
    std::vector<uint8_t>& bytes;
    ~WipeImage() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe_image{image};

  Sealed sealed;
  sealed.plaintext_size = image.size();
  // Rounds up: 70,000 bytes make 2 chunks, the second with 4,464 image bytes and the rest padding.
  sealed.chunk_count = (image.size() + Sealed::kChunkSize - 1) / Sealed::kChunkSize;
  sealed.blob.assign(sealed.chunk_count * Sealed::kRecordSize, 0);

  std::vector<uint8_t> ivs(sealed.chunk_count * Sealed::kIvSize);
  Require(RAND_bytes(ivs.data(), static_cast<int>(ivs.size())) == 1, "Failed to generate IVs for encryption");
  CipherContext context;
  Require(context.ctx != nullptr, "Failed to create EVP context for encryption");
  Require(EVP_EncryptInit_ex(context.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1,
          "Failed to initialize encryption");
  for (uint64_t c = 0; c < sealed.chunk_count; ++c) {
    uint8_t* record = sealed.blob.data() + c * Sealed::kRecordSize;
    std::memcpy(record, ivs.data() + c * Sealed::kIvSize, Sealed::kIvSize);
    const uint64_t begin = c * Sealed::kChunkSize;
    SealChunk(context.ctx, image.data() + begin, std::min<uint64_t>(Sealed::kChunkSize, image.size() - begin), record);
  }
  return sealed;
}

std::unique_ptr<QuantizerSet> OpenQuantizers(const std::array<uint8_t, 32>& key, const SealedQuantizers& sealed) {
  if (sealed.chunk_count == 0 || sealed.blob.empty() || sealed.plaintext_size == 0) return nullptr;
  // Dividing the blob's real size ties chunk_count to memory that exists; only after that test is
  // chunk_count multiplied, so a huge count cannot wrap the product.
  if (sealed.chunk_size != Sealed::kChunkSize || sealed.blob.size() / Sealed::kRecordSize != sealed.chunk_count ||
      sealed.blob.size() % Sealed::kRecordSize != 0 ||
      sealed.plaintext_size > sealed.chunk_count * Sealed::kChunkSize) {
    throw std::runtime_error("Sealed quantizers have an inconsistent layout");
  }
  Array2D<uint8_t> image;
  image.rows = 1;
  image.cols = sealed.chunk_count * Sealed::kChunkSize;
  image.AllocateOwned(image.cols);
  // Whatever fails below, no clear bytes of a rejected image stay behind.
  auto wipe = [&image] { OPENSSL_cleanse(image.data, image.cols); };

  const uint64_t chunks = sealed.chunk_count;
  const int threads = static_cast<int>(std::min<uint64_t>(chunks, static_cast<uint64_t>(omp_get_max_threads())));
  // Rounded up so the blocks cover every chunk: 5 chunks on 4 threads give 2 per block, so the
  // ranges are 0-2, 2-4, 4-5 and, after clamping to 5, an empty one.
  const uint64_t per_thread = (chunks + threads - 1) / threads;
  int failures = 0;
  // One block per thread asked for, shared out by a loop: the runtime may give the region
  // fewer threads (inside a caller's region, under OMP_THREAD_LIMIT or OMP_DYNAMIC), and every
  // block must still be opened.
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : failures)
  for (int block = 0; block < threads; ++block) {
    const uint64_t first = static_cast<uint64_t>(block) * per_thread;
    // An exception may not leave an OpenMP region, so failures are summed here and thrown after
    // the loop.
    failures += OpenChunks(key, sealed, std::min(first, chunks), std::min(first + per_thread, chunks), image.data);
  }
  if (failures > 0) {
    wipe();
    throw std::runtime_error("Quantizer decryption failed - authentication error for " + std::to_string(failures) +
                             " chunks");
  }
  try {
    // Passing plaintext_size rather than the buffer's size makes the parser treat the zero padding
    // as past the end.
    return ParseQuantizerImage(image, sealed.plaintext_size);  // a copy: `image` can still wipe
  } catch (...) {
    wipe();
    throw;
  }
}

}  // namespace zelvor
