#include "ini/line_io.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zevrin {
namespace {
constexpr std::size_t kReadSize = 1 << 16;

// The end of the lines at the start of [start, limit) that all end in CR LF,
// where `limit` follows a line feed: `limit` itself, or the start of the
// first line whose line feed has no carriage return before it.
#if defined(__SSE2__)
// Sixteen bytes at a time: a line feed whose byte before is not a carriage
// return, found with two loads and no branch per line.
const char* EndOfCrLfLines(const char* start, const char* limit) {
  const char* bare = limit;
  if (start < limit && *start == '\n') {
    bare = start;
  } else {
    const char* at = start + 1;
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i carriage = _mm_set1_epi8('\r');
    for (; limit - at >= 16; at += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
      const int found =
          _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(before, carriage), _mm_cmpeq_epi8(here, feed)));
      if (found != 0) {
        bare = at + __builtin_ctz(static_cast<unsigned>(found));
        break;
      }
    }
    if (bare == limit) {
      for (; at < limit; ++at) {
        if (*at == '\n' && at[-1] != '\r') {
          bare = at;
          break;
        }
      }
    }
  }
  if (bare == limit) return limit;
  while (bare > start && bare[-1] != '\n') --bare;
  return bare;
}
#else
const char* EndOfCrLfLines(const char* start, const char* limit) {
  for (const char* at = start; at < limit;) {
    const char* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(limit - at)));
    if (feed == at || feed[-1] != '\r') return at;
    at = feed + 1;
  }
  return limit;
}
#endif

// The first line feed in [at, end), or nullptr.  Most lines are short:
// sixteen bytes at a time in place, then the library's search for the rest
// of a long line.
#if defined(__SSE2__)
const char* FindLineFeed(const char* at, const char* end) {
  const __m128i feed = _mm_set1_epi8('\n');
  for (int step = 0; step < 4 && end - at >= 16; ++step, at += 16) {
    const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), feed));
    if (found != 0) return at + __builtin_ctz(static_cast<unsigned>(found));
  }
  return static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
}
#else
const char* FindLineFeed(const char* at, const char* end) {
  return static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
}
#endif
}  // namespace

LineReader::LineReader(const std::string& path)
    : LineReader(platform::CurrentEnv().Open(path, platform::OpenMode::kRead)) {}

LineReader::LineReader(platform::Opened opened)
    : file_(std::move(opened.file)),
      open_status_(opened.status),
      open_error_(std::move(opened.error)),
      size_(opened.size) {
  if (!file_) return;
  buffer_.resize(kReadSize);
  Start();
}

bool LineReader::Rewind() {
  if (!file_ || !file_->Rewind()) return false;
  pos_ = end_ = 0;
  carry_.clear();
  bracket_known_ = line_has_bracket_ = text_ended_ = failed_ = false;
  utf8_mark_ = utf16_mark_ = false;
  Start();
  return true;
}

void LineReader::Start() {
  if (!Refill(0)) return;
  // A pipe may hand over fewer bytes than a mark has.
  while (end_ < kUtf8Mark.size() && Refill(end_)) {
  }
  if (failed_) return;
  std::string_view start(buffer_.data(), end_);
  if (start.starts_with(kUtf8Mark)) {
    utf8_mark_ = true;
    pos_ = kUtf8Mark.size();
  }
  utf16_mark_ = start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF");
}

bool StartsWithUtf16Mark(const std::string& path) { return LineReader(path).has_utf16_mark(); }

bool LineReader::Refill(std::size_t keep) {
  if (text_ended_) return false;
  long got = file_->Read(buffer_.data() + keep, buffer_.size() - keep);
  if (got <= 0) {
    failed_ = got < 0;
    text_ended_ = true;
    return false;
  }
  pos_ = 0;
  end_ = keep + static_cast<std::size_t>(got);
  bracket_known_ = false;
  if (const void* stop = std::memchr(buffer_.data() + keep, 0x1A, end_ - keep)) {
    end_ = static_cast<std::size_t>(static_cast<const char*>(stop) - buffer_.data());
    text_ended_ = true;
  }
  return true;
}

bool LineReader::BufferHasBracket(std::size_t start, std::size_t length) {
  if (!bracket_known_ || next_bracket_ < start) {
    const char* base = buffer_.data();
    const void* found = std::memchr(base + start, '[', end_ - start);
    next_bracket_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - base) : end_;
    bracket_known_ = true;
  }
  return next_bracket_ < start + length;
}

void LineReader::PassLinesBeforeBracket(BufferedWriter* out) {
  if (!file_) return;
  for (;;) {
    if (pos_ == end_ && !Refill()) return;
    const char* base = buffer_.data();
    BufferHasBracket(pos_, 0);  // finds next_bracket_ at or after pos_
    const char* stop = base + next_bracket_;
    // Whole lines end before the line that holds the bracket, or before a
    // partial line at the end of the block.
    const char* start = base + pos_;
    const char* limit = stop;  // one past the last line feed before `stop`, or `start`
    while (limit > start && limit[-1] != '\n') --limit;
    if (out) {
      // Written as they stand only while every line ends in CR LF, which is
      // what WriteLine would give them.
      limit = EndOfCrLfLines(start, limit);
      if (limit > start) out->Write(std::string_view(start, static_cast<std::size_t>(limit - start)));
    }
    pos_ = static_cast<std::size_t>(limit - base);
    if (pos_ != end_) return;  // a line for Next: a bracket, an odd line end, a partial line
  }
}

bool LineReader::Next(std::string_view& line) {
  if (!file_) return false;
  carry_.clear();
  bool took_bytes = false;
  for (;;) {
    if (pos_ < end_) {
      const char* start = buffer_.data() + pos_;
      const char* feed = FindLineFeed(start, buffer_.data() + end_);
      if (feed) {
        std::size_t length = static_cast<std::size_t>(feed - start);
        if (carry_.empty()) {
          line = std::string_view(start, length);
          // The block's next bracket, once found, serves every line before it.
          line_has_bracket_ = bracket_known_ && next_bracket_ >= pos_ ? next_bracket_ < pos_ + length
                                                                      : BufferHasBracket(pos_, length);
        } else {
          carry_.append(start, length);
          line = carry_;
          line_has_bracket_ = carry_.find('[') != std::string::npos;
        }
        pos_ += length + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
      }
      carry_.append(start, end_ - pos_);
      took_bytes = true;
      pos_ = end_;
    }
    if (!Refill()) {
      if (!took_bytes || failed_) return false;
      line = carry_;
      line_has_bracket_ = carry_.find('[') != std::string::npos;
      return true;
    }
  }
}

}  // namespace zevrin
