#include "remote_storage/s3_slabs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "core/byte_order.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kEntryBytes = 12;

// Bits 15..8 random, bits 7..0 the low bits of the process id: two processes that make an id
// at the same instant rarely share it, and conditional uploads refuse the rare clash anyway.
uint16_t SlabSeed() {
  static const uint16_t seed = [] {
    std::random_device random("/dev/urandom");
    return static_cast<uint16_t>(((random() & 0xFFu) << 8) | (static_cast<unsigned>(::getpid()) & 0xFFu));
  }();
  return seed;
}

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

uint64_t SystemUnixTicks() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const uint64_t seconds = nanoseconds / kNanosecondsPerSecond;
  const uint64_t fraction = ((nanoseconds % kNanosecondsPerSecond) << 16) / kNanosecondsPerSecond;
  return (seconds << 16) | fraction;
}

}  // namespace

std::vector<uint8_t> PackVariableSlab(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values,
                                      size_t start, size_t count) {
  size_t total = kHeaderBytes + kEntryBytes * count;
  for (size_t i = start; i < start + count; ++i) {
    // An entry records its length in 32 bits; a longer value would be cut and the slab corrupted.
    if (values[i].size() > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("Value of " + std::to_string(values[i].size()) +
                                  " bytes is too large for a slab entry");
    }
    total += values[i].size();
  }
  std::vector<uint8_t> slab(total, 0);
  zelvor::StoreLittleEndian32(static_cast<uint32_t>(count), slab.data());
  size_t data_at = kHeaderBytes + kEntryBytes * count;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t>& value = values[start + i];
    uint8_t* entry = slab.data() + kHeaderBytes + kEntryBytes * i;
    zelvor::StoreLittleEndian64(keys[start + i], entry);
    zelvor::StoreLittleEndian32(static_cast<uint32_t>(value.size()), entry + 8);
    if (!value.empty()) std::memcpy(slab.data() + data_at, value.data(), value.size());
    data_at += value.size();
  }
  return slab;
}

void UnpackVariableSlab(const std::vector<uint8_t>& slab, std::vector<uint64_t>& keys,
                        std::vector<std::vector<uint8_t>>& values) {
  if (slab.size() < kHeaderBytes) throw std::runtime_error("Invalid variable slab data: too small for header");
  const uint64_t count = zelvor::LoadLittleEndian32(slab.data());
  const uint64_t index_bytes = kEntryBytes * count;
  if (slab.size() - kHeaderBytes < index_bytes) {
    throw std::runtime_error("Invalid variable slab data: truncated index section (expected " +
                             std::to_string(index_bytes) + " bytes for " + std::to_string(count) + " entries)");
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) total += zelvor::LoadLittleEndian32(slab.data() + kHeaderBytes + kEntryBytes * i + 8);
  const size_t data_start = kHeaderBytes + index_bytes;
  if (slab.size() - data_start < total) {
    throw std::runtime_error("Invalid variable slab data: truncated data section (expected " + std::to_string(total) +
                             " bytes)");
  }
  keys.reserve(keys.size() + count);
  values.reserve(values.size() + count);
  size_t data_at = data_start;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = slab.data() + kHeaderBytes + kEntryBytes * i;
    const uint32_t length = zelvor::LoadLittleEndian32(entry + 8);
    keys.push_back(zelvor::LoadLittleEndian64(entry));
    values.emplace_back(slab.begin() + static_cast<std::ptrdiff_t>(data_at),
                        slab.begin() + static_cast<std::ptrdiff_t>(data_at + length));
    data_at += length;
  }
}

uint64_t GenerateSlabId(const std::function<uint64_t()>& unix_ticks) {
  // The time sits above the seed, so a slab another process writes after ours sorts after it
  // even within the same second. Each id of this process takes a later tick than the one
  // before: ids strictly grow when they come faster than the clock, and a clock stepped back
  // never gives a re-pushed key a slab that sorts before its old value's.
  static std::atomic<uint64_t> latest{0};
  const uint64_t now = unix_ticks();
  uint64_t seen = latest.load();
  uint64_t next = 0;
  do {
    next = std::max(seen + 1, now);
  } while (!latest.compare_exchange_weak(seen, next));
  return (next << 16) | SlabSeed();
}

uint64_t GenerateSlabId() { return GenerateSlabId(&SystemUnixTicks); }

}  // namespace zelvor_encrypted_index::internal::backing_store
