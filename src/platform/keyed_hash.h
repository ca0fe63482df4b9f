// The one hash of texts: 64 bits of the bytes under two 64-bit keys.  The
// core keys it once per process (HashText), so that no input can be made
// ahead of a run to send many texts to the same slots; a name that must be
// the same in every process (a lock file's) takes fixed keys.  MixBits is
// its final mixing step, for the other places that spread a word's bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zevrin::platform {

namespace hash_detail {
// The 128-bit product of a and b, its two halves folded together.
inline std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
  const std::uint64_t a_low = a & 0xFFFFFFFFu, a_high = a >> 32;
  const std::uint64_t b_low = b & 0xFFFFFFFFu, b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low, low_high = a_low * b_high;
  const std::uint64_t high_low = a_high * b_low, high_high = a_high * b_high;
  const std::uint64_t middle = (low_low >> 32) + (low_high & 0xFFFFFFFFu) + (high_low & 0xFFFFFFFFu);
  const std::uint64_t low = (middle << 32) | (low_low & 0xFFFFFFFFu);
  const std::uint64_t high = high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32);
  return low ^ high;
#endif
}

inline std::uint64_t Load8(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}
// The 1 to 7 bytes at `at`, as one word.
inline std::uint64_t LoadShort(const char* at, std::size_t length) {
  if (length >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, at, 4);
    std::memcpy(&last, at + length - 4, 4);
    return static_cast<std::uint64_t>(first) << 32 | last;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])); };
  return byte(0) << 16 | byte(length >> 1) << 8 | byte(length - 1);
}
}  // namespace hash_detail

// A 64-bit hash of the bytes under the keys `key_a` and `key_b` (odd).
inline std::uint64_t KeyedHash(std::string_view text, std::uint64_t key_a, std::uint64_t key_b) {
  using namespace hash_detail;
  constexpr std::uint64_t kOdd1 = 0xa0761d6478bd642fULL;
  constexpr std::uint64_t kOdd2 = 0xe7037ed1a0b428dbULL;
  const char* at = text.data();
  std::size_t left = text.size();
  std::uint64_t state = key_b ^ (static_cast<std::uint64_t>(left) * kOdd1);
  for (; left >= 8; left -= 8, at += 8) state = Fold(Load8(at) ^ key_a, state ^ kOdd2);
  if (left > 0) state = Fold(LoadShort(at, left) ^ key_a ^ kOdd1, state ^ kOdd2);
  return Fold(state ^ key_b, kOdd1);
}

// Spreads every bit of `x` over the whole word (a bijection).
inline std::uint64_t MixBits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace zevrin::platform
