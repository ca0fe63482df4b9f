// The hash of the tables that index texts from the inputs (section names,
// filter ids, component names).  It is keyed with a value drawn once per
// process, so that no input can be made ahead of a run to send many texts
// to the same slots: the inputs come from files that anyone may write.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/keyed_hash.h"

namespace zevrin {

namespace hash_detail {
extern std::uint64_t key_a;
extern std::uint64_t key_b;
}  // namespace hash_detail

// A 64-bit hash of the bytes, keyed for this process.
inline std::uint64_t HashText(std::string_view text) {
  return platform::KeyedHash(text, hash_detail::key_a, hash_detail::key_b);
}

// For tests: keys the hash with `seed` instead of the process's own value.
void KeyTextHash(std::uint64_t seed);

}  // namespace zevrin
