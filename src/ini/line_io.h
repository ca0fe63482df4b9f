// Text files in the Windows text convention, one code path on every
// platform.  Reading: a line ends at a line feed, a carriage return directly
// before it is dropped, a byte 0x1A ends the text, and the read that meets
// the end before taking any byte yields no line.  Lines of any length come
// whole; a zero byte is ordinary data.  Writing: every line gets a carriage
// return and a line feed.
//
// A UTF-8 byte-order mark at the start of a file belongs to the file, not to
// its first line: the reader takes it off and reports it, and a file that is
// rewritten in place gets it back at its start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "platform/platform.h"

namespace zevrin {

class LineReader {
 public:
  // Opens the file for reading; it is never created.
  explicit LineReader(const std::string& path);
  // Reads a file that is already open (status and error kept for callers).
  explicit LineReader(platform::Opened opened);
  bool is_open() const { return file_ != nullptr; }
  // Why the file did not open: kMissing only when there is nothing there.
  platform::Status open_status() const { return open_status_; }
  const std::string& open_error() const { return open_error_; }
  // Starts again at the first line, for a second read; false when the file
  // cannot be read again (a pipe).
  bool Rewind();
  // The next line, valid until the next call; false at the end of the text
  // or after a read error.
  bool Next(std::string_view& line);
  // Moves past the whole lines before the next line that holds a "[" byte
  // (the only lines that can be headers).  With `out`, writes them exactly
  // as WriteLine would and stops early at a line that does not end in CR LF;
  // without it, skips them.  Next reads on from there.
  void PassLinesBeforeBracket(BufferedWriter* out);
  // True when the line last returned holds a "[" byte, as every section
  // header does; found with one scan per block rather than one per line.
  bool line_has_bracket() const { return line_has_bracket_; }
  // True when reading stopped at a read error rather than at the end.
  bool failed() const { return failed_; }
  // The system's words for a failed open or read.
  std::string error_text() const { return file_ ? file_->ErrorText() : open_error_; }
  // The open file's identity (platform::File::Identity), "" when none.
  std::string identity() const { return file_ ? file_->Identity() : ""; }
  // The file's size when it opened, or -1 when the system gives none.
  long long size() const { return size_; }
  // True when the file begins with a UTF-8 byte-order mark.
  bool has_utf8_mark() const { return utf8_mark_; }
  // True when it begins with a UTF-16 byte-order mark (either order): such
  // a file is not text in the active code page and must not be rewritten
  // line by line.
  bool has_utf16_mark() const { return utf16_mark_; }

 private:
  void Start();
  // Reads the next block after the first `keep` bytes of the buffer.
  bool Refill(std::size_t keep = 0);
  bool BufferHasBracket(std::size_t start, std::size_t length);

  std::unique_ptr<platform::File> file_;
  platform::Status open_status_ = platform::Status::kOk;
  std::string open_error_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::string carry_;  // a line that spans reads
  std::size_t next_bracket_ = 0;  // in buffer_; end_ when the block has none
  bool bracket_known_ = false;
  bool line_has_bracket_ = false;
  bool text_ended_ = false;
  bool failed_ = false;
  long long size_ = -1;
  bool utf8_mark_ = false;
  bool utf16_mark_ = false;
};

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// LineReader(path).has_utf16_mark(), for callers that read nothing else.
bool StartsWithUtf16Mark(const std::string& path);


// Hands every line of the file to `on_line`, in file order.  1 when the file
// was read to its end, 0 when it did not open or a read failed.
template <typename OnLine>
int ReadLines(LineReader& reader, OnLine&& on_line) {
  if (!reader.is_open()) return 0;
  std::string_view line;
  while (reader.Next(line)) on_line(line);
  return reader.failed() ? 0 : 1;
}

template <typename OnLine>
int ReadLines(const std::string& path, OnLine&& on_line) {
  LineReader reader(path);
  return ReadLines(reader, on_line);
}

inline void WriteLine(BufferedWriter& out, std::string_view line) {
  out.Write(line);
  out.Write("\r\n");
}

}  // namespace zevrin
