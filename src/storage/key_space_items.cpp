#include "storage/key_space_items.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <omp.h>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// A batch is ordered when its key space stores at least this many keys (the tables of a
// smaller one take a few MiB, which the caches largely keep, so input order costs little) ...
constexpr size_t kLeastStoredToOrder = size_t{1} << 16;
// ... and the batch has at least one key for every this many stored: then several of its
// keys share each page of the tables.
constexpr size_t kStoredKeysPerOrderedKey = 16;
// Ordered keys go into this many buckets (the 16 shards, each table in 256 stretches), so one
// counting pass and one placing pass order them; within a bucket they keep input order.
constexpr unsigned kBucketBits = 12;
constexpr size_t kBuckets = size_t{1} << kBucketBits;
// While placing the keys of a part, the line of the key this many ahead is requested for
// writing.
constexpr size_t kPlacesAhead = 64;
// A part of a batch has at least this many keys, and each thread of the team gets several
// parts, taking the next as it comes free.
constexpr size_t kLeastKeysPerPart = 16384;
constexpr size_t kPartsPerThread = 4;

}  // namespace

KeySpaceItems::KeySpaceItems(size_t row_width) {
  for (Shard& shard : shards_) shard.row_width = row_width;
}

void KeySpaceItems::Shard::Prefetch(uint64_t key) const {
  slots.Prefetch(key);
  other_slots.Prefetch(key);
}

bool KeySpaceItems::Shard::Holds(uint64_t key) const {
  return slots.Find(key) != KeySlotTable::kNoSlot || other_slots.Find(key) != KeySlotTable::kNoSlot;
}

void KeySpaceItems::Shard::StoreOther(uint64_t key, std::span<const uint8_t> value) {
  uint32_t other = other_slots.Find(key);
  if (other == KeySlotTable::kNoSlot) {
    if (free_others.empty()) {
      other = static_cast<uint32_t>(others.size());
      others.emplace_back();
    } else {
      other = free_others.back();
      free_others.pop_back();
    }
  }
  other_slots.Assign(key, other, static_cast<uint32_t>(std::min<size_t>(value.size(), UINT32_MAX)));
  others[other].assign(value.begin(), value.end());
}

bool KeySpaceItems::Shard::RemoveOther(uint64_t key) {
  const uint32_t other = other_slots.Erase(key);
  if (other == KeySlotTable::kNoSlot) return false;
  std::vector<uint8_t>().swap(others[other]);
  free_others.push_back(other);
  return true;
}

void KeySpaceItems::Shard::Store(uint64_t key, std::span<const uint8_t> value) {
  if (row_width == 0 || value.size() != row_width) {
    const uint32_t slot = slots.Erase(key);
    if (slot != KeySlotTable::kNoSlot) free_rows.push_back(slot);
    StoreOther(key, value);
    return;
  }
  uint32_t slot = slots.Find(key);
  if (slot == KeySlotTable::kNoSlot) {
    RemoveOther(key);
    if (free_rows.empty()) {
      slot = static_cast<uint32_t>(slab.size() / row_width);
      slab.resize(slab.size() + row_width);
    } else {
      slot = free_rows.back();
      free_rows.pop_back();
    }
    slots.Assign(key, slot);
  }
  std::memcpy(slab.data() + static_cast<size_t>(slot) * row_width, value.data(), row_width);
}

bool KeySpaceItems::Shard::Remove(uint64_t key) {
  const uint32_t slot = slots.Erase(key);
  if (slot != KeySlotTable::kNoSlot) {
    free_rows.push_back(slot);
    return true;
  }
  return RemoveOther(key);
}

void KeySpaceItems::Shard::Reshape(size_t width) {
  if (width == row_width) return;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
  rows.reserve(slots.size() + other_slots.size());
  slots.ForEach([&](uint64_t key, uint32_t slot) {
    const uint8_t* row = slab.data() + static_cast<size_t>(slot) * row_width;
    rows.emplace_back(key, std::vector<uint8_t>(row, row + row_width));
  });
  other_slots.ForEach([&](uint64_t key, uint32_t other) { rows.emplace_back(key, std::move(others[other])); });
  Empty();
  row_width = width;
  for (const auto& [key, value] : rows) Store(key, value);
}

void KeySpaceItems::Shard::Empty() {
  slots.Clear();
  decltype(slab)().swap(slab);
  std::vector<uint32_t>().swap(free_rows);
  other_slots.Clear();
  std::vector<std::vector<uint8_t>>().swap(others);
  std::vector<uint32_t>().swap(free_others);
}

void KeySpaceItems::Assign(uint64_t key, std::span<const uint8_t> value) {
  Shard& shard = ShardFor(key);
  std::unique_lock lock(shard.mutex);
  shard.Store(key, value);
}

bool KeySpaceItems::Erase(uint64_t key) {
  Shard& shard = ShardFor(key);
  std::unique_lock lock(shard.mutex);
  return shard.Remove(key);
}

std::optional<std::vector<uint8_t>> KeySpaceItems::Find(uint64_t key) const {
  const Shard& shard = ShardFor(key);
  std::shared_lock lock(shard.mutex);
  if (!shard.Holds(key)) return std::nullopt;
  const std::span<const uint8_t> value = shard.Lookup(key);
  return std::vector<uint8_t>(value.begin(), value.end());
}

void KeySpaceItems::Clear() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    shard.Empty();
  }
}

size_t KeySpaceItems::Size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.slots.size() + shard.other_slots.size();
  }
  return total;
}

void KeySpaceItems::ForEachKey(const std::function<void(uint64_t)>& visit) const {
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    shard.slots.ForEach([&](uint64_t key, uint32_t) { visit(key); });
    shard.other_slots.ForEach([&](uint64_t key, uint32_t) { visit(key); });
  }
}

void KeySpaceItems::SetRowWidth(size_t width) {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    shard.Reshape(width);
  }
}

void KeySpaceItems::ReadShard(size_t shard_index, std::span<const uint64_t> keys, std::span<const uint32_t> positions,
                              const ShardReader& read) const {
  if (positions.empty()) return;
  std::vector<std::span<const uint8_t>> values(positions.size());
  const Shard& shard = shards_[shard_index];
  std::shared_lock lock(shard.mutex);
  // Every lookup before any copy, and every probe's table line requested before the first
  // probe: the misses of neighbouring keys overlap in the memory system instead of each
  // waiting behind the previous one (or behind the previous row's copy).
  for (const uint32_t p : positions) shard.Prefetch(keys[p]);
  for (size_t j = 0; j < positions.size(); ++j) values[j] = shard.Lookup(keys[positions[j]]);
  read(positions, values);
}

KeySpaceItems::SharedView::SharedView(const KeySpaceItems* items) : items_(items) {
  if (items_ == nullptr) return;
  for (size_t shard = 0; shard < kShardCount; ++shard) locks_[shard] = std::shared_lock(items_->shards_[shard].mutex);
}

void KeySpaceItems::SharedView::Prefetch(uint64_t key) const {
  if (items_ != nullptr) items_->ShardFor(key).Prefetch(key);
}

uint32_t KeySpaceItems::SharedView::TablePosition(uint64_t key) const {
  const size_t shard_index = ShardOf(key);
  const Shard& shard = items_->shards_[shard_index];
  const KeySlotTable& table = shard.slots.size() >= shard.other_slots.size() ? shard.slots : shard.other_slots;
  return static_cast<uint32_t>(shard_index << 28) | table.HomeFraction(key) >> 4;
}

size_t KeySpaceItems::SharedView::PartsFor(size_t count) {
  const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  return std::clamp<size_t>(count / kLeastKeysPerPart, 1, threads * kPartsPerThread);
}

std::unique_ptr<KeySpaceItems::SharedView::KeyAt[]> KeySpaceItems::SharedView::InTableOrder(
    std::span<const uint64_t> keys) const {
  if (items_ == nullptr || keys.size() > UINT32_MAX) return nullptr;
  size_t stored = 0;
  for (const Shard& shard : items_->shards_) stored += shard.slots.size() + shard.other_slots.size();
  if (stored < kLeastStoredToOrder || keys.size() * kStoredKeysPerOrderedKey < stored) return nullptr;

  // Both arrays are written in full below, by the parts in parallel (their first touches too).
  const size_t parts = PartsFor(keys.size());
  const auto bucket_of = std::make_unique_for_overwrite<uint16_t[]>(keys.size());
  // Per part and bucket: first the number of the part's keys in the bucket, then the place
  // where the next of them goes.
  std::vector<uint32_t> places(parts * kBuckets, 0);
  ParallelForEachPart(parts, [&](size_t part) {
    const auto [begin, end] = PartBounds(keys.size(), parts, part);
    uint32_t* counts = &places[part * kBuckets];
    for (size_t i = begin; i < end; ++i) {
      bucket_of[i] = static_cast<uint16_t>(TablePosition(keys[i]) >> (32 - kBucketBits));
      ++counts[bucket_of[i]];
    }
  });
  uint32_t next = 0;
  for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
    for (size_t part = 0; part < parts; ++part) {
      const uint32_t count = places[part * kBuckets + bucket];
      places[part * kBuckets + bucket] = next;
      next += count;
    }
  }
  auto ordered = std::make_unique_for_overwrite<KeyAt[]>(keys.size());
  ParallelForEachPart(parts, [&](size_t part) {
    const auto [begin, end] = PartBounds(keys.size(), parts, part);
    uint32_t* part_places = &places[part * kBuckets];
    for (size_t i = begin; i < end; ++i) {
      // The places of a part scatter over thousands of lines the caches do not hold, and a
      // store waits for its line: asking for a later key's line early overlaps those waits.
      if (i + kPlacesAhead < end) __builtin_prefetch(&ordered[part_places[bucket_of[i + kPlacesAhead]]], 1);
      ordered[part_places[bucket_of[i]]++] = {keys[i], static_cast<uint32_t>(i)};
    }
  });
  return ordered;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
