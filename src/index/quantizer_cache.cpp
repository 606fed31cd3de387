/*
 * Keeps the sealed sets in an immutable vector behind a shared pointer. A change copies the
 * current vector, edits the copy and swaps it in, while readers search the one they hold without a
 * lock. writers_ spans the whole copy, edit and publish, so two changes at once cannot lose one
 * another; publish_ covers only reading or swapping the pointer and is taken inside writers_,
 * never the other way round.
 */
#include "index/quantizer_cache.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zelvor {

// Starting from an empty snapshot means Current() never returns null.
QuantizerCache::QuantizerCache() : current_(std::make_shared<const Snapshot>()) {}

QuantizerCache& QuantizerCache::Instance() {
  static QuantizerCache cache;
  return cache;
}

void QuantizerCache::Put(const QuantizerCacheKey& entry_key, const Key& key, const QuantizerSet& set,
                         QuantizerStamp stamp) {
  // Sealing finishes before writers_ is taken, so encryption does not hold up other writers.
  PutSealed(entry_key, std::make_shared<const SealedQuantizers>(SealQuantizers(key, set)), stamp);
}

void QuantizerCache::PutSealed(const QuantizerCacheKey& entry_key, std::shared_ptr<const SealedQuantizers> sealed,
                               QuantizerStamp stamp) {
  std::lock_guard<std::mutex> lock(writers_);
  // Copies the entries but not the encrypted blobs, which both snapshots share.
  Snapshot next = *Current();
  auto it = std::find_if(next.begin(), next.end(), [&](const QuantizerCacheEntry& e) { return e.key == entry_key; });
  if (it != next.end()) {
    it->sealed = std::move(sealed);
    it->stamp = stamp;
  } else {
    next.push_back({entry_key, std::move(sealed), stamp});
  }
  Publish(std::move(next));
}

CachedQuantizers QuantizerCache::Get(const QuantizerCacheKey& entry_key, const Key& key) {
  const std::shared_ptr<const Snapshot> snapshot = Current();
  auto it = std::find_if(snapshot->begin(), snapshot->end(),
                         [&](const QuantizerCacheEntry& e) { return e.key == entry_key; });
  if (it == snapshot->end() || !it->sealed) return {};
  try {
    return {OpenQuantizers(key, *it->sealed), it->stamp};
  } catch (const std::runtime_error&) {
    // Another key, a damaged blob or an image that does not parse: the entry is of no use to
    // anyone who can decrypt it, and the caller rebuilds the set from the stored state.
    Drop(entry_key, it->sealed.get());
    return {};
  }
}

void QuantizerCache::Remove(const QuantizerCacheKey& entry_key) { Drop(entry_key, nullptr); }

void QuantizerCache::RemoveStore(const std::string& store) {
  DropWhere([&](const QuantizerCacheEntry& entry) { return entry.key.store == store; });
}

void QuantizerCache::Drop(const QuantizerCacheKey& entry_key, const SealedQuantizers* only_if) {
  DropWhere([&](const QuantizerCacheEntry& entry) {
    // Comparing addresses is enough: Get still holds its snapshot here, so the old blob cannot be
    // freed and its address reused by a newer one.
    return entry.key == entry_key && (only_if == nullptr || entry.sealed.get() == only_if);
  });
}

// `drop` runs with writers_ held, so it must not call Put or Remove on this cache. A snapshot is
// published even when nothing matched.
void QuantizerCache::DropWhere(const std::function<bool(const QuantizerCacheEntry&)>& drop) {
  std::lock_guard<std::mutex> lock(writers_);
  Snapshot next;
  for (const QuantizerCacheEntry& entry : *Current()) {
    if (!drop(entry)) next.push_back(entry);
  }
  Publish(std::move(next));
}

bool QuantizerCache::Contains(const QuantizerCacheKey& entry_key) const {
  const std::shared_ptr<const Snapshot> snapshot = Current();
  return std::any_of(snapshot->begin(), snapshot->end(),
                     [&](const QuantizerCacheEntry& e) { return e.key == entry_key; });
}

std::shared_ptr<const QuantizerCache::Snapshot> QuantizerCache::Current() const {
  std::lock_guard<std::mutex> lock(publish_);
  return current_;
}

void QuantizerCache::Publish(Snapshot next) {
  auto published = std::make_shared<const Snapshot>(std::move(next));
  std::lock_guard<std::mutex> lock(publish_);
  // The old snapshot ends up in `published`, which is destroyed after the lock is released, so
  // freeing it does not block readers.
  current_.swap(published);
}

}  // namespace zelvor
