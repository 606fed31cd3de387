#include "search/random_draws.h"

#include <random>

namespace zelvor::search {

namespace {

// The next fixed device value of this thread, engaged only under a ScopedFixedDraws.
thread_local std::optional<uint32_t> fixed_device_value;

}  // namespace

uint32_t DrawDeviceSeed() {
  if (fixed_device_value) return (*fixed_device_value)++;
  std::random_device device("/dev/urandom");
  return device();
}

arma::uvec DrawPermutation(uint64_t n, uint64_t count) {
  return arma::randperm<arma::uvec>(static_cast<arma::uword>(n), static_cast<arma::uword>(count));
}

ScopedFixedDraws::ScopedFixedDraws(uint32_t seed) {
  fixed_device_value = seed;
  arma::arma_rng::set_seed(seed);
}

ScopedFixedDraws::~ScopedFixedDraws() { fixed_device_value.reset(); }

}  // namespace zelvor::search
