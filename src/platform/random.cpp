// The runtime's classic linear congruential generator, so that both
// platforms draw the same sequence from the same seed.
#include "platform/platform.h"

namespace zevrin::platform {
namespace {
unsigned long random_state = 1;
}

void SeedRandom(unsigned seed) { random_state = seed; }

int NextRandom() {
  random_state = (random_state * 214013UL + 2531011UL) & 0xFFFFFFFFUL;
  return static_cast<int>((random_state >> 16) & 0x7FFF);
}

}  // namespace zevrin::platform
