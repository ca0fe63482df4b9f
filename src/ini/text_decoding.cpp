/*
 * Wraps an open file so that UTF-16 text with a byte-order mark reads as lines in the active code
 * page, while other content passes through unchanged. The first read looks at the first two bytes
 * and picks the path. On the UTF-16 path units gather into a line, each finished line is converted
 * into an output buffer, and reads are served from that buffer. The encoding and the count of
 * unconvertible lines go to the caller's TextDecoding.
 */
#include "ini/text_decoding.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zevrin {
namespace {

constexpr std::size_t kBlock = 1 << 16;

class DecodingFile : public platform::File {
 public:
  // Keeps a reference to `decoding`, which must therefore outlive the file.
  DecodingFile(std::unique_ptr<platform::File> inner, TextDecoding& decoding)
      : inner_(std::move(inner)), decoding_(decoding), in_(kBlock, '\0') {}

  long Read(char* buffer, std::size_t size) override {
    if (!started_ && !Start()) return -1;
    if (!utf16_) {
      // Bytes read to look for a mark come first, then the file itself.
      if (out_pos_ < out_.size()) return Hand(buffer, size);
      return inner_->Read(buffer, size);
    }
    // A result of 0 means the end of the file, so an empty buffer leads to another Decode until
    // ended_ is set.
    while (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      if (ended_) return 0;
      if (!Decode()) return -1;
    }
    return Hand(buffer, size);
  }
  bool Write(const char*, std::size_t) override { return false; }
  bool Flush() override { return false; }
  bool Sync() override { return false; }
  bool Close() override { return inner_->Close(); }
  bool Rewind() override {
    if (!inner_->Rewind()) return false;
    started_ = utf16_ = ended_ = false;
    out_.clear();
    out_pos_ = in_pos_ = in_end_ = 0;
    line_.clear();
    // A second pass meets the same lines and would count them twice.
    decoding_.unconvertible_lines = 0;
    return true;
  }
  std::string ErrorText() const override { return inner_->ErrorText(); }
  std::string Identity() const override { return inner_->Identity(); }

 private:
  long Hand(char* buffer, std::size_t size) {
    const std::size_t count = std::min(size, out_.size() - out_pos_);
    std::memcpy(buffer, out_.data() + out_pos_, count);
    out_pos_ += count;
    return static_cast<long>(count);
  }

  // Reads until the first two bytes are known (a pipe may hand fewer).
  bool Start() {
    started_ = true;
    while (in_end_ < 2) {
      long got = inner_->Read(in_.data() + in_end_, in_.size() - in_end_);
      if (got < 0) return false;
      if (got == 0) break;
      in_end_ += static_cast<std::size_t>(got);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
    if (in_end_ >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
      utf16_ = true;
      big_endian_ = bytes[0] == 0xFE;
      decoding_.encoding = big_endian_ ? "UTF-16BE" : "UTF-16LE";
      in_pos_ = 2;
    } else {
      // No mark: the bytes taken for the test move to out_, from which Read hands them on before
      // it reads the file directly.
      out_.assign(in_.data(), in_end_);
      out_pos_ = 0;
      in_end_ = 0;
    }
    return true;
  }

  // Decodes input until at least one line is handed on or the input ends.
  bool Decode() {
    for (;;) {
      if (in_end_ - in_pos_ < 2) {
        // Keep an odd byte for the next read.
        std::size_t kept = in_end_ - in_pos_;
        if (kept) in_[0] = in_[in_pos_];
        in_pos_ = 0;
        in_end_ = kept;
        // At most one byte is kept, so there is always room to read into.
        long got = inner_->Read(in_.data() + kept, in_.size() - kept);
        if (got < 0) return false;
        if (got == 0) {
          // A last line without its line feed; an odd last byte is no unit.
          if (!line_.empty()) EndLine(false);
          ended_ = true;
          return true;
        }
        in_end_ += static_cast<std::size_t>(got);
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
      // The bytes 41 00 in little-endian order and 00 41 in big-endian order both give 0x0041.
      const char16_t unit = big_endian_ ? static_cast<char16_t>(bytes[0] << 8 | bytes[1])
                                        : static_cast<char16_t>(bytes[1] << 8 | bytes[0]);
      in_pos_ += 2;
      // Compares whole units, because a byte 0x0A can also be half of another character, such as
      // U+010A.
      if (unit == u'\n') {
        EndLine(true);
        return true;
      }
      line_ += unit;
    }
  }

  void EndLine(bool line_feed) {
    if (!line_.empty() && line_.back() == u'\r') line_.pop_back();
    std::string converted;
    // Converts a line as a whole, so a surrogate pair split between two reads is joined again
    // first. A line that fails leaves only its line feed, which keeps later lines at their line
    // numbers.
    if (platform::Utf16ToActiveCodePage(line_, converted)) {
      out_ += converted;
    } else {
      ++decoding_.unconvertible_lines;
    }
    if (line_feed) out_ += '\n';
    line_.clear();
  }

  std::unique_ptr<platform::File> inner_;
  TextDecoding& decoding_;
  std::string in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;
  std::size_t out_pos_ = 0;
  std::u16string line_;
  bool started_ = false;
  bool utf16_ = false;
  bool big_endian_ = false;
  bool ended_ = false;
};

}  // namespace

platform::Opened DecodeText(platform::Opened opened, TextDecoding& decoding) {
  // A failed open goes back untouched, with its status and error. On success only the file is
  // replaced: size still describes the source, not the decoded text.
  if (!opened) return opened;
  opened.file = std::make_unique<DecodingFile>(std::move(opened.file), decoding);
  return opened;
}

}  // namespace zevrin
