// KeySlotTable: 64-bit keys to 32-bit slot numbers, in one open-addressed array, each with a
// 32-bit tag its owner chooses (the room a 16-byte entry has beside key and slot), so that a
// fact about the value a probe already needs costs no second read.
//
// Linear probing over a power-of-two array that is never more than half full, so a lookup
// touches one or two neighbouring entries in one cache line. A removal shifts the entries
// after it back into the gap (no tombstones), so lookups stay short after many removals.
// Every 64-bit key is allowed, 0 and all ones included: an entry is empty when its slot is
// kNoSlot, never by its key.
//
// Thread safety: none; the owner guards the table (one writer, or any number of readers).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/huge_page_allocator.h"

namespace zelvor_encrypted_index::internal::backing_store {

class KeySlotTable {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  struct Entry {
    uint64_t key = 0;
    uint32_t slot = kNoSlot;
    uint32_t tag = 0;
  };

  // The entry of `key`, or null. Valid until the table is next changed.
  [[nodiscard]] const Entry* Lookup(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(key);; i = Next(i)) {
      const Entry& entry = entries_[i];
      if (entry.slot == kNoSlot) return nullptr;
      if (entry.key == key) return &entry;
    }
  }

  // The slot of `key`, or kNoSlot.
  [[nodiscard]] uint32_t Find(uint64_t key) const {
    const Entry* entry = Lookup(key);
    return entry == nullptr ? kNoSlot : entry->slot;
  }

  // Asks the memory system for the line where a Find of `key` starts, so that the probes of
  // a batch of keys can overlap their misses. Reads nothing itself.
  void Prefetch(uint64_t key) const {
    if (size_ != 0) __builtin_prefetch(&entries_[Home(key)]);
  }

  // Makes `slot` (not kNoSlot) and `tag` those of `key`, replacing what it had.
  void Assign(uint64_t key, uint32_t slot, uint32_t tag = 0) {
    if ((size_ + 1) * 2 > entries_.size()) Grow();
    size_t i = Home(key);
    while (entries_[i].slot != kNoSlot && entries_[i].key != key) i = Next(i);
    if (entries_[i].slot == kNoSlot) ++size_;
    entries_[i] = {key, slot, tag};
  }

  // Removes `key`; returns the slot it had, or kNoSlot when it was absent.
  uint32_t Erase(uint64_t key) {
    if (size_ == 0) return kNoSlot;
    size_t gap = Home(key);
    while (entries_[gap].key != key || entries_[gap].slot == kNoSlot) {
      if (entries_[gap].slot == kNoSlot) return kNoSlot;
      gap = Next(gap);
    }
    const uint32_t removed = entries_[gap].slot;
    // Move back every later entry of the run whose home does not lie in (gap, its place].
    for (size_t i = Next(gap); entries_[i].slot != kNoSlot; i = Next(i)) {
      const size_t home = Home(entries_[i].key);
      const bool home_after_gap = ((i - home) & Mask()) < ((i - gap) & Mask());
      if (home_after_gap) continue;
      entries_[gap] = entries_[i];
      gap = i;
    }
    entries_[gap].slot = kNoSlot;
    --size_;
    return removed;
  }

  // Calls visit(key, slot) for every entry, in table order.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    for (const Entry& entry : entries_) {
      if (entry.slot != kNoSlot) visit(entry.key, entry.slot);
    }
  }

  [[nodiscard]] size_t size() const { return size_; }

  // Where a lookup of `key` starts, as a fraction of the array in 32 bits (0 when the array
  // is empty): keys in ascending order of it are looked up from the array's start to its end.
  [[nodiscard]] uint32_t HomeFraction(uint64_t key) const {
    if (entries_.empty()) return 0;
    const int entry_bits = std::countr_zero(entries_.size());
    return static_cast<uint32_t>((static_cast<uint64_t>(Home(key)) << 32) >> entry_bits);
  }

  // Removes every entry and releases the array.
  void Clear() {
    decltype(entries_)().swap(entries_);
    size_ = 0;
  }

  // The same finaliser (splitmix64) picks the shard of a key among the high bits and its
  // place in the table among the low bits, so the two choices stay independent. Raw keys
  // may be small counters or fixed numbers; the mix spreads every input bit.
  static uint64_t Mix(uint64_t key) {
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return key;
  }

 private:
  size_t Mask() const { return entries_.size() - 1; }
  size_t Home(uint64_t key) const { return static_cast<size_t>(Mix(key)) & Mask(); }
  size_t Next(size_t i) const { return (i + 1) & Mask(); }

  // The larger array is made before anything changes: a table that cannot get the memory
  // stays as it was, not an empty array under the old count.
  void Grow() {
    std::vector<Entry, zelvor::HugePageAllocator<Entry>> larger(entries_.empty() ? 16 : entries_.size() * 2);
    const std::vector<Entry, zelvor::HugePageAllocator<Entry>> old = std::exchange(entries_, std::move(larger));
    size_ = 0;
    for (const Entry& entry : old) {
      if (entry.slot != kNoSlot) Assign(entry.key, entry.slot, entry.tag);
    }
  }

  std::vector<Entry, zelvor::HugePageAllocator<Entry>> entries_;  // size 0 or a power of two
  size_t size_ = 0;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
