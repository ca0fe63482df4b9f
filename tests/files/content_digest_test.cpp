// Digests of bytes as they pass: the same bytes give the same digest however
// they are split into writes, and any change to them gives another.
#include "files/content_digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zevrin {
namespace {

Digest DigestOf(const std::string& bytes, const std::vector<std::size_t>& cuts = {}) {
  DigestSink sink;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    sink.Write(bytes.data() + at, cut - at);
    at = cut;
  }
  sink.Write(bytes.data() + at, bytes.size() - at);
  return sink.Take();
}

// Bytes with no two equal words at any offset, long enough to fill several
// steps of the digest and end in a partial one.
std::string Sample(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  return bytes;
}

TEST(DigestSink, SameBytesSameDigestHoweverSplit) {
  const std::string bytes = Sample(203);
  const Digest whole = DigestOf(bytes);
  for (std::size_t first = 0; first <= bytes.size(); ++first) {
    EXPECT_EQ(DigestOf(bytes, {first}), whole) << "cut at " << first;
    for (std::size_t second = first; second <= bytes.size() && second < first + 40; ++second) {
      ASSERT_EQ(DigestOf(bytes, {first, second}), whole) << "cuts at " << first << " and " << second;
    }
  }
  // One byte at a time, and empty writes between.
  DigestSink sink;
  for (char byte : bytes) {
    sink.Write(&byte, 1);
    sink.Write(&byte, 0);
  }
  EXPECT_EQ(sink.Take(), whole);
}

TEST(DigestSink, TakeStartsAgain) {
  DigestSink sink;
  sink.Write("first part", 10);
  const Digest first = sink.Take();
  sink.Write("second", 6);
  EXPECT_EQ(sink.Take(), DigestOf("second"));
  EXPECT_EQ(first, DigestOf("first part"));
  EXPECT_EQ(sink.Take(), DigestOf(""));
}

TEST(DigestSink, EveryChangeGivesAnotherDigest) {
  const std::string bytes = Sample(131);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto note = [&](const std::string& changed, const std::string& what) {
    const Digest digest = DigestOf(changed);
    EXPECT_TRUE(seen.insert({digest.a, digest.b}).second) << what;
  };
  note(bytes, "the bytes themselves");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    note(changed, "bit 0 of byte " + std::to_string(i));
    changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x80);
    note(changed, "bit 7 of byte " + std::to_string(i));
  }
  // Words that trade places, within a step and across steps.
  for (std::size_t first : {0, 8, 16, 24, 40}) {
    for (std::size_t second : {8, 16, 32, 64, 96}) {
      if (second <= first) continue;
      std::string changed = bytes;
      for (std::size_t k = 0; k < 8; ++k) std::swap(changed[first + k], changed[second + k]);
      note(changed, "words at " + std::to_string(first) + " and " + std::to_string(second) + " swapped");
    }
  }
  // Zero bytes at the end, and texts shorter by one byte.
  for (std::size_t zeros = 1; zeros <= 40; ++zeros) note(bytes + std::string(zeros, '\0'), "zeros added");
  for (std::size_t size = 0; size < bytes.size(); ++size) note(bytes.substr(0, size), "first bytes only");
}

}  // namespace
}  // namespace zevrin
