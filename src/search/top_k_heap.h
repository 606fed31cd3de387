// The bounded top-k selection every ranker fills.
//
// TopKHeap is a max-heap of candidates ordered by distance alone (id and row never take
// part), so its root is the farthest kept candidate. Its sift rules are fixed because they
// decide the order among equal distances that the results show:
//   push  appends, then moves the entry up while its parent's distance is strictly smaller;
//   pop   moves the root out; the hole descends to the larger child (the right child only
//         when the left child's distance is strictly smaller) and the former last entry is
//         sifted up into the hole.
//
// BoundedTopK applies the offer rule with bound k on top of it: a newcomer enters while
// there is room, later only when strictly nearer than the root, so it never displaces a kept
// entry of equal distance. A NaN distance breaks any ordering, so it never enters the heap:
// the first k NaN candidates are kept aside, in arrival order, and rank after every
// non-NaN candidate.
//
// Neither class is synchronised: each belongs to one query or one thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvor::search {

struct TopKEntry {
  uint64_t id = 0;       // the candidate's item hash
  float distance = 0.0f;  // as ranked (squared for both Euclidean metrics)
  uint32_t row = 0;      // the candidate's row in the retrieved batch, to find its metadata
};
static_assert(sizeof(TopKEntry) == 16);

class TopKHeap {
 public:
  void reserve(size_t capacity) { entries_.reserve(capacity); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // REQUIRES: !empty().
  const TopKEntry& top() const { return entries_.front(); }

  void push(const TopKEntry& entry) {
    size_t hole = entries_.size();
    entries_.push_back(entry);
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!(entries_[parent].distance < entry.distance)) break;
      entries_[hole] = entries_[parent];
      hole = parent;
    }
    entries_[hole] = entry;
  }

  // REQUIRES: !empty().
  void pop() {
    const TopKEntry last = entries_.back();
    entries_.pop_back();
    const size_t length = entries_.size();
    if (length == 0) return;
    size_t hole = 0;
    for (size_t child = 1; child < length; child = 2 * hole + 1) {
      if (child + 1 < length && entries_[child].distance < entries_[child + 1].distance) ++child;
      entries_[hole] = entries_[child];
      hole = child;
    }
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!(entries_[parent].distance < last.distance)) break;
      entries_[hole] = entries_[parent];
      hole = parent;
    }
    entries_[hole] = last;
  }

 private:
  std::vector<TopKEntry> entries_;
};

class BoundedTopK {
 public:
  static constexpr size_t kRejectedTogether = 16;

  explicit BoundedTopK(size_t bound) : bound_(bound) { heap_.reserve(bound); }

  size_t bound() const { return bound_; }
  TopKHeap& heap() { return heap_; }
  const std::vector<TopKEntry>& nan_entries() const { return nan_entries_; }

  // True when Offer would turn a candidate of this distance away: the heap is full and the
  // distance is not below its root. Lets a ranker skip building the entry.
  bool Refuses(float distance) const {
    return bound_ > 0 && heap_.size() == bound_ && distance >= heap_.top().distance;
  }

  void Offer(const TopKEntry& entry) {
    if (std::isnan(entry.distance)) {
      if (nan_entries_.size() < bound_) nan_entries_.push_back(entry);
      return;
    }
    if (heap_.size() < bound_) {
      heap_.push(entry);
    } else if (bound_ > 0 && entry.distance < heap_.top().distance) {
      heap_.pop();
      heap_.push(entry);
    }
  }

  // Offers distances[0 .. count - 1] in that order, entry_at(i) being the entry of
  // distances[i]: the same as Offer(entry_at(i)) for each i that Refuses lets through. Once
  // the heap is full, blocks of kRejectedTogether distances are compared with the root in one
  // vector loop and skipped when none is nearer (nor NaN); a query's candidates mostly are.
  template <typename EntryAt>
  void OfferAll(const float* distances, size_t count, const EntryAt& entry_at) {
    size_t i = 0;
    for (; i < count && heap_.size() < bound_; ++i) Offer(entry_at(i));
    if (bound_ == 0) return;
    for (; i + kRejectedTogether <= count; i += kRejectedTogether) {
      const float root = heap_.top().distance;
      unsigned admitted = 0;
#pragma omp simd reduction(| : admitted)
      for (size_t j = 0; j < kRejectedTogether; ++j) admitted |= !(distances[i + j] >= root) ? 1U : 0U;
      if (admitted == 0) continue;
      for (size_t j = i; j < i + kRejectedTogether; ++j) {
        if (!Refuses(distances[j])) Offer(entry_at(j));
      }
    }
    for (; i < count; ++i) {
      if (!Refuses(distances[i])) Offer(entry_at(i));
    }
  }

 private:
  size_t bound_;
  TopKHeap heap_;
  std::vector<TopKEntry> nan_entries_;  // at most bound_, in arrival order
};

}  // namespace zelvor::search
