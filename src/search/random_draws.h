// The random draws of k-means training, and a way for tests and benchmarks to fix them.
//
// Training draws from two sources: the system's random device, one value per sub-space to
// seed that sub-space's k-means++ generator, and the matrix library's generator, for the
// seeding samples and every mini-batch (armadillo's randperm). In production neither is
// seeded by this system: seeds come from /dev/urandom, and armadillo's generator runs from
// wherever the process left it. The trainer makes every draw on the calling thread, so a
// ScopedFixedDraws on that thread makes a training call repeatable whatever the number of
// OpenMP threads.
#pragma once

#include <cstdint>
#include <optional>

#include <armadillo>

namespace zelvor::search {

// One value of std::random_device opened on "/dev/urandom" (which may throw when the device
// cannot be opened), or, under a ScopedFixedDraws, the fixed seed plus the number of values
// drawn since it was installed.
uint32_t DrawDeviceSeed();

// `count` distinct indices below n in random order (armadillo's randperm(n, count)).
arma::uvec DrawPermutation(uint64_t n, uint64_t count);

// Tests and benchmarks only. Fixes the draws of the calling thread from construction to
// destruction: the random-device values become seed, seed + 1, ..., and armadillo's generator
// is reseeded with `seed`. Not nestable; the generator is not restored afterwards.
class ScopedFixedDraws {
 public:
  explicit ScopedFixedDraws(uint32_t seed);
  ~ScopedFixedDraws();
  ScopedFixedDraws(const ScopedFixedDraws&) = delete;
  ScopedFixedDraws& operator=(const ScopedFixedDraws&) = delete;
};

}  // namespace zelvor::search
