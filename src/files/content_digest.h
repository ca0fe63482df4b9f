// Digests of bytes as they pass: a sink that keeps only the digest of what
// is written to it, and a reader that digests what is read through it, so
// that a second read of a file can be checked against the first without
// holding either.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/keyed_hash.h"
#include "platform/platform.h"
#include "text/text_hash.h"

namespace zevrin {

// A 128-bit digest of the bytes of one section's lines as a walk writes
// them (each line and CR LF, which no line holds: the bytes name the lines
// exactly).  It stands in for the lines, which a removal does not hold.
struct Digest {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const Digest&) const = default;
};

// A sink for a walk's output that keeps only the digest of what it got.
class DigestSink final : public platform::File {
 public:
  DigestSink() { Start(); }
  long Read(char*, std::size_t) override { return -1; }
  bool Write(const char* data, std::size_t size) override {
    bytes_ += size;
    if (tail_size_ > 0) {
      const std::size_t take = size < kStep - tail_size_ ? size : kStep - tail_size_;
      std::memcpy(tail_ + tail_size_, data, take);
      tail_size_ += take;
      data += take;
      size -= take;
      if (tail_size_ < kStep) return true;
      Mix(tail_);
      tail_size_ = 0;
    }
    if (size >= kStep) {
      // The lanes in locals, which the bytes read cannot alias.
      std::uint64_t a0 = a_[0], a1 = a_[1], a2 = a_[2], a3 = a_[3];
      std::uint64_t b0 = b_[0], b1 = b_[1], b2 = b_[2], b3 = b_[3];
      for (; size >= kStep; data += kStep, size -= kStep) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        Step(a0, b0, Word(bytes));
        Step(a1, b1, Word(bytes + 8));
        Step(a2, b2, Word(bytes + 16));
        Step(a3, b3, Word(bytes + 24));
      }
      a_[0] = a0, a_[1] = a1, a_[2] = a2, a_[3] = a3;
      b_[0] = b0, b_[1] = b1, b_[2] = b2, b_[3] = b3;
    }
    std::memcpy(tail_, data, size);
    tail_size_ = size;
    return true;
  }
  bool Flush() override { return true; }
  bool Sync() override { return true; }
  bool Close() override { return true; }
  bool Rewind() override { return false; }

  // The digest of everything written since the last Take.
  Digest Take() {
    std::memset(tail_ + tail_size_, 0, kStep - tail_size_);
    Mix(tail_);
    std::uint64_t a = bytes_;
    std::uint64_t b = bytes_;
    for (int lane = 0; lane < kLanes; ++lane) {
      a = Rotate(a ^ a_[lane], 29) * kA;
      b = Rotate(b + b_[lane], 31) * kB;
    }
    Digest digest{Finish(a), Finish(b)};
    Start();
    return digest;
  }

 private:
  static constexpr std::uint64_t kA = 0x9E3779B97F4A7C15ull;
  static constexpr std::uint64_t kB = 0xC2B2AE3D27D4EB4Full;
  static constexpr std::uint64_t kSeedA = 0x243F6A8885A308D3ull;
  static constexpr std::uint64_t kSeedB = 0x13198A2E03707344ull;
  // Words go to the lanes in turn, so that the lanes' steps do not wait
  // for each other: the processor runs them side by side.
  static constexpr int kLanes = 4;
  static constexpr std::size_t kStep = 8 * kLanes;

  // In the machine's byte order: digests are compared within one run only.
  static std::uint64_t Word(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
  static std::uint64_t Rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }
  static std::uint64_t Finish(std::uint64_t x) { return platform::MixBits(x); }
  // Each step is a bijection of a lane's state for a given word, and a
  // different one for each word, in both halves.
  static void Step(std::uint64_t& a, std::uint64_t& b, std::uint64_t word) {
    a = Rotate(a ^ word, 29) * kA;
    b = Rotate(b + word, 31) * kB;
  }
  void Mix(const unsigned char* bytes) {
    for (int lane = 0; lane < kLanes; ++lane) Step(a_[lane], b_[lane], Word(bytes + 8 * lane));
  }
  void Start() {
    for (int lane = 0; lane < kLanes; ++lane) {
      a_[lane] = seed_a_ + static_cast<std::uint64_t>(lane) * kA;
      b_[lane] = seed_b_ + static_cast<std::uint64_t>(lane) * kB;
    }
    bytes_ = 0;
    tail_size_ = 0;
  }

  // Keyed for the process, so that no changed section can be made ahead of
  // a run to share an installed one's digest.
  const std::uint64_t seed_a_ = kSeedA ^ hash_detail::key_a;
  const std::uint64_t seed_b_ = kSeedB ^ hash_detail::key_b;
  std::uint64_t a_[kLanes];
  std::uint64_t b_[kLanes];
  std::uint64_t bytes_ = 0;
  unsigned char tail_[kStep] = {};
  std::size_t tail_size_ = 0;
};

// Reads through another file and digests every byte read since the last
// Rewind, so that two reads of one file can be compared: equal digests mean
// equal bytes (up to the digest's 128 bits, keyed for the process).
class DigestingFile final : public platform::File {
 public:
  explicit DigestingFile(std::unique_ptr<platform::File> inner) : inner_(std::move(inner)) {}
  long Read(char* buffer, std::size_t size) override {
    const long got = inner_->Read(buffer, size);
    if (got > 0) sink_.Write(buffer, static_cast<std::size_t>(got));
    return got;
  }
  bool Write(const char* data, std::size_t size) override { return inner_->Write(data, size); }
  bool Flush() override { return inner_->Flush(); }
  bool Sync() override { return inner_->Sync(); }
  bool Close() override { return inner_->Close(); }
  // Starts a new read: the digest of the one before is kept for Previous.
  bool Rewind() override {
    previous_ = sink_.Take();
    return inner_->Rewind();
  }
  std::string ErrorText() const override { return inner_->ErrorText(); }
  std::string Identity() const override { return inner_->Identity(); }

  // The digest of the read before the last Rewind, and of the bytes read
  // since it.
  const Digest& Previous() const { return previous_; }
  Digest Current() { return sink_.Take(); }

 private:
  std::unique_ptr<platform::File> inner_;
  DigestSink sink_;
  Digest previous_;
};

}  // namespace zevrin
