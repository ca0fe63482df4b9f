#include "text/text_hash.h"

#include "platform/platform.h"

namespace zevrin {

namespace hash_detail {
std::uint64_t key_a = 0;
std::uint64_t key_b = 0;

namespace {
// Drawn before main runs, so that every table of the process sees one key.
struct DrawKeys {
  DrawKeys() { KeyTextHash(platform::UnforeseenSeed()); }
} draw_keys;
}  // namespace
}  // namespace hash_detail

void KeyTextHash(std::uint64_t seed) {
  // Two words from one seed (splitmix64 steps).
  auto next = [&seed]() {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  hash_detail::key_a = next();
  hash_detail::key_b = next() | 1;
}

}  // namespace zevrin
