/*
 * Flattens a QuantizerSet into one byte vector and rebuilds a set from such bytes. Writing appends
 * the three counts, then the codebooks, then the scalar quantizers; parsing walks the same
 * sequence with a single cursor, so a change to one side's order or field widths needs the same
 * change on the other. Codebook values stay in the image and are pointed to, while scalar
 * quantizer values are copied into vectors of their own.
 */
#include "index/quantizer_image.h"

#include <cstring>
#include <stdexcept>

namespace zelvor {
namespace {

constexpr size_t kAlignment = 64;

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

void AppendFloats(std::vector<uint8_t>& out, const float* values, size_t count) {
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (count == 0) return;
  const size_t at = out.size();
  out.resize(at + count * sizeof(float));
  std::memcpy(out.data() + at, values, count * sizeof(float));
}

void AppendCodebook(std::vector<uint8_t>& out, const search::Codebook& codebook) {
  const Array2D<float>& m = codebook.centroids;
  AppendU32(out, static_cast<uint32_t>(codebook.k));
  AppendU32(out, static_cast<uint32_t>(m.rows));
  AppendU32(out, static_cast<uint32_t>(m.cols));
  // Rounds up to the next multiple of 64: the first codebook's header ends at 12 + 12 = 24 bytes,
  // and (24 + 63) / 64 * 64 puts its values at 64.
  out.resize((out.size() + kAlignment - 1) / kAlignment * kAlignment, 0);
  if (m.data != nullptr) AppendFloats(out, m.data, m.rows * m.cols);
}

// Reads the image front to back; every read checks that the image holds it.
class ImageReader {
 public:
  ImageReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  uint32_t U32() {
    uint32_t value = 0;
    std::memcpy(&value, Take(sizeof value), sizeof value);
    return value;
  }
  void AlignTo64() {
    const uint64_t aligned = (offset_ + kAlignment - 1) / kAlignment * kAlignment;
    Require(aligned <= size_);
    offset_ = aligned;
  }
  // `count` floats in place; the caller keeps the image alive.
  float* Floats(uint64_t count) {
    // Dividing the bytes left, instead of multiplying count, keeps count * 4 from wrapping: with
    // 100 bytes left, at most 25 floats pass.
    Require(count <= (size_ - offset_) / sizeof(float));
    return reinterpret_cast<float*>(const_cast<uint8_t*>(Take(count * sizeof(float))));
  }

 private:
  static void Require(bool ok) {
    if (!ok) throw std::runtime_error("Malformed quantizer image");
  }
  const uint8_t* Take(uint64_t bytes) {
    // offset_ never passes size_, so the subtraction cannot wrap, whereas offset_ + bytes could.
    Require(bytes <= size_ - offset_);
    const uint8_t* at = data_ + offset_;
    offset_ += bytes;
    return at;
  }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t offset_ = 0;
};

search::Codebook ReadCodebook(ImageReader& reader, const Array2D<uint8_t>& image) {
  search::Codebook codebook;
  codebook.k = static_cast<int32_t>(reader.U32());
  const uint64_t rows = reader.U32();
  const uint64_t cols = reader.U32();
  reader.AlignTo64();
  float* values = reader.Floats(rows * cols);  // both below 2^32: the product cannot wrap
  codebook.centroids = Array2D<float>(rows, cols, values, image.owner);
  return codebook;
}

}  // namespace

std::vector<uint8_t> SerializeQuantizerImage(const QuantizerSet& set) {
  std::vector<uint8_t> out;
  out.reserve(65536);
  AppendU32(out, static_cast<uint32_t>(set.coarse.size()));
  AppendU32(out, static_cast<uint32_t>(set.pq.size()));
  AppendU32(out, static_cast<uint32_t>(set.sq.size()));
  for (const auto& codebook : set.coarse) AppendCodebook(out, codebook);
  for (const auto& codebook : set.pq) AppendCodebook(out, codebook);
  for (const auto& quantizer : set.sq) {
    // Only one length is stored for both arrays, and the scale is written with the minimum's
    // length, so unequal sizes could not be read back.
    if (quantizer.scale.size() != quantizer.minimum.size()) {
      throw std::invalid_argument("A scalar quantizer needs one scale per minimum value");
    }
    AppendU32(out, static_cast<uint32_t>(quantizer.bits));
    AppendU32(out, static_cast<uint32_t>(quantizer.minimum.size()));
    AppendFloats(out, quantizer.minimum.data(), quantizer.minimum.size());
    AppendFloats(out, quantizer.scale.data(), quantizer.minimum.size());
  }
  return out;
}

std::unique_ptr<QuantizerSet> ParseQuantizerImage(Array2D<uint8_t> image, uint64_t size) {
  auto set = std::make_unique<QuantizerSet>();
  ImageReader reader(image.data, size);
  const uint32_t coarse_count = reader.U32();
  const uint32_t pq_count = reader.U32();
  const uint32_t sq_count = reader.U32();
  // Nothing is reserved from the count: each codebook consumes at least 12 bytes, so an inflated
  // count runs into the reader's throw.
  for (uint32_t i = 0; i < coarse_count; ++i) set->coarse.push_back(ReadCodebook(reader, image));
  for (uint32_t i = 0; i < pq_count; ++i) set->pq.push_back(ReadCodebook(reader, image));
  for (uint32_t i = 0; i < sq_count; ++i) {
    search::ScalarQuantizer quantizer;
    quantizer.bits = static_cast<int32_t>(reader.U32());
    const uint64_t n = reader.U32();
    const float* minimum = reader.Floats(n);
    quantizer.minimum.assign(minimum, minimum + n);
    const float* scale = reader.Floats(n);
    quantizer.scale.assign(scale, scale + n);
    set->sq.push_back(std::move(quantizer));
  }
  // Moved last, because ReadCodebook still takes image.owner for each codebook above.
  set->backing = std::move(image);
  return set;
}

}  // namespace zelvor
