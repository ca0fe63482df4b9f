// Pseudo-random numbers: the runtime's classic linear congruential
// generator, so that both platforms draw the same sequence from the same
// seed, and a seed that no one outside the process can foresee.
#include "platform/platform.h"
#include "platform/keyed_hash.h"

#include <chrono>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace zevrin::platform {
namespace {
unsigned long random_state = 1;
}  // namespace

void SeedRandom(unsigned seed) { random_state = seed; }

int NextRandom() {
  random_state = (random_state * 214013UL + 2531011UL) & 0xFFFFFFFFUL;
  return static_cast<int>((random_state >> 16) & 0x7FFF);
}

unsigned long long UnforeseenSeed() {
  std::uint64_t seed = 0;
#if defined(__linux__)
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
#endif
  // Without a system source: what differs between runs, mixed so that each
  // part moves every bit.
  int local = 0;
  seed = MixBits(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  seed = MixBits(seed ^ static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  seed = MixBits(seed ^ reinterpret_cast<std::uintptr_t>(&local));
  seed = MixBits(seed ^ reinterpret_cast<std::uintptr_t>(&random_state));
#if defined(_WIN32)
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  seed = MixBits(seed ^ static_cast<std::uint64_t>(counter.QuadPart));
  seed = MixBits(seed ^ (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 | GetTickCount()));
#else
  seed = MixBits(seed ^ static_cast<std::uint64_t>(getpid()));
#endif
  return seed;
}

}  // namespace zevrin::platform
