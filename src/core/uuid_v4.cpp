#include "core/uuid_v4.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

namespace zelvor::internal {
namespace {

struct UuidState {
  std::mutex mutex;
  std::mt19937 generator;  // guarded by mutex
  pid_t seeded_in = 0;     // guarded by mutex; the process that seeded `generator`
  std::uniform_int_distribution<uint32_t> distribution{0, std::numeric_limits<uint32_t>::max()};

  // A process forked from the one that seeded the generator starts with its state, and would
  // draw the parent's next texts: it seeds a generator of its own first.
  // REQUIRES: mutex held.
  void SeedForThisProcess() {
    const pid_t process = getpid();
    if (seeded_in == process) return;
    std::random_device device("/dev/urandom");
    generator.seed(device());
    seeded_in = process;
  }
};

UuidState& SharedUuidState() {
  static UuidState* state = new UuidState();
  return *state;
}

}  // namespace

std::string GenerateUuidV4() {
  UuidState& state = SharedUuidState();
  uint32_t a, b, c, d;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.SeedForThisProcess();
    a = state.distribution(state.generator);
    b = state.distribution(state.generator);
    c = state.distribution(state.generator);
    d = state.distribution(state.generator);
  }
  char text[37];
  std::snprintf(text, sizeof(text), "%08" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "%08" PRIx32, a,
                b >> 16, (b & 0x0FFFu) | 0x4000u, ((c >> 16) & 0x3FFFu) | 0x8000u, c & 0xFFFFu, d);
  return std::string(text, 36);
}

}  // namespace zelvor::internal
