#include "search/nearest_lists.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __AVX__
#include <immintrin.h>
#endif

namespace zelvor::search {
namespace {

// A candidate as one integer in the selection's order: distance first (NaN after every
// number, -0 equal to 0), then index. Integer comparisons keep the heap and the final sort
// free of the branches a NaN-aware float comparison needs.
using Candidate = uint64_t;

Candidate CandidateOf(float distance, size_t index) {
  uint32_t bits = 0;
  if (std::isnan(distance)) {
    bits = 0xFFFFFFFFU;
  } else {
    const float canonical = distance == 0.0f ? 0.0f : distance;
    std::memcpy(&bits, &canonical, sizeof(bits));
    // Negative floats order backwards as integers: flip them all; positive ones go above.
    bits = (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
  }
  return (static_cast<uint64_t>(bits) << 32) | static_cast<uint32_t>(index);
}

float DistanceOf(Candidate candidate, const float* distances) {
  return distances[static_cast<uint32_t>(candidate)];
}

// Which later candidates can still enter: strictly nearer than the farthest kept one, since
// a later index loses every tie. A NaN farthest lets in every number: then `equal` is
// infinity as well; otherwise it is NaN, which equals nothing.
struct Admission {
  float limit = std::numeric_limits<float>::infinity();
  float equal = std::numeric_limits<float>::infinity();

  explicit Admission(float farthest) {
    if (!std::isnan(farthest)) {
      limit = farthest;
      equal = std::numeric_limits<float>::quiet_NaN();
    }
  }

  bool Admits(float d) const { return (d < limit) | (d == equal); }
};

constexpr size_t kLanes = 16;

// Bit l set when candidate l of the block is admitted.
uint32_t AdmittedLanes(const float* distances, const Admission& admission) {
#ifdef __AVX__
  const __m256 limit = _mm256_set1_ps(admission.limit);
  const __m256 equal = _mm256_set1_ps(admission.equal);
  uint32_t mask = 0;
  for (size_t half = 0; half < kLanes; half += 8) {
    const __m256 d = _mm256_loadu_ps(distances + half);
    const __m256 admitted = _mm256_or_ps(_mm256_cmp_ps(d, limit, _CMP_LT_OQ), _mm256_cmp_ps(d, equal, _CMP_EQ_OQ));
    mask |= static_cast<uint32_t>(_mm256_movemask_ps(admitted)) << half;
  }
  return mask;
#else
  uint32_t mask = 0;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    mask |= static_cast<uint32_t>(admission.Admits(distances[lane])) << lane;
  }
  return mask;
#endif
}

}  // namespace

// The selection so far is a max-heap of `count` candidates. Blocks of 16 distances are
// compared with the farthest selected at once, so most candidates cost a fraction of one
// comparison; an admitted one replaces the farthest and tightens the admission.
void SelectNearest(const float* distances, size_t n, size_t count, std::vector<uint32_t>& order) {
  order.clear();
  if (count == 0) return;
  std::vector<Candidate> heap;
  heap.reserve(count);
  size_t i = 0;
  for (; i < count; ++i) heap.push_back(CandidateOf(distances[i], i));
  std::make_heap(heap.begin(), heap.end());
  Admission admission(DistanceOf(heap.front(), distances));
  const auto admit = [&](size_t index) {
    const Candidate candidate = CandidateOf(distances[index], index);
    // A block's lanes were compared with the admission of its start.
    if (candidate >= heap.front()) return;
    size_t hole = 0;
    for (size_t child = 1; child < count; child = 2 * hole + 1) {
      if (child + 1 < count && heap[child + 1] > heap[child]) ++child;
      if (heap[child] <= candidate) break;
      heap[hole] = heap[child];
      hole = child;
    }
    heap[hole] = candidate;
    admission = Admission(DistanceOf(heap.front(), distances));
  };
  for (; i + kLanes <= n; i += kLanes) {
    for (uint32_t mask = AdmittedLanes(distances + i, admission); mask != 0; mask &= mask - 1) {
      admit(i + static_cast<size_t>(__builtin_ctz(mask)));
    }
  }
  for (; i < n; ++i) {
    if (admission.Admits(distances[i])) admit(i);
  }
  std::sort(heap.begin(), heap.end());
  order.reserve(count);
  for (Candidate candidate : heap) order.push_back(static_cast<uint32_t>(candidate));
}

}  // namespace zelvor::search
