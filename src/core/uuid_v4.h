// Random version-4 UUID texts that name telemetry events.
#pragma once

#include <string>

namespace zelvor::internal {

// 36 lowercase characters in groups 8-4-4-4-12, version digit 4, variant bits 10.
//
// The generator is process-wide: a 32-bit Mersenne Twister seeded with one value of
// /dev/urandom on the first draw in each process (a forked process seeds again rather than
// repeat its parent's texts), and never destroyed (telemetry workers may still draw during
// exit). Thread-safe: draws are serialised by a mutex, so concurrent callers never share a
// state or receive the same text.
std::string GenerateUuidV4();

}  // namespace zelvor::internal
