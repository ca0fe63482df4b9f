/*
 * Writes files with exact bytes into a scratch directory and checks which lines come back and
 * whether the file opened. Most tests go through LinesOf, which gathers what ReadLines hands to
 * its callback; the last one asks LineReader and StartsWithUtf16Mark about marks directly. Each
 * test has its own ScratchDir, and the loops write their cases to one file name in turn, so a case
 * must be written before it is read.
 */
#include "ini/line_io.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "text/text_ops.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// emplace_back copies each view into a string, so the lines outlast the callback. *result gets
// ReadLines' return value, which the tests expect to be 1 for a file read through and 0 for one
// that did not open; null leaves it out.
StringList LinesOf(const std::string& path, int* result = nullptr) {
  StringList lines;
  int read = ReadLines(path, [&](std::string_view line) { lines.emplace_back(line); });
  if (result) *result = read;
  return lines;
}

struct ReadCase {
  const char* name;
  std::string bytes;
  StringList lines;
};

TEST(LineReaderTest, FollowsTheWindowsTextConvention) {
  // The literals break after \x1A because a hex escape takes in every hex digit that follows it,
  // here "de" and "b".
  const ReadCase cases[] = {
      {"empty file", "", {}},
      {"line feeds", "a\nb\n", {"a", "b"}},
      {"carriage return and line feed", "a\r\nb\r\n", {"a", "b"}},
      {"last line without a line end", "a\r\nb", {"a", "b"}},
      {"only a line feed", "\n", {""}},
      {"blank lines kept", "a\n\n\nb", {"a", "", "", "b"}},
      {"lone carriage return is data", "a\rb\r\n\rc\r", {"a\rb", "\rc\r"}},
      {"two carriage returns before a line feed", "a\r\r\n", {"a\r"}},
      {"Ctrl-Z ends the text mid-line", "a\nbc\x1A" "de\nf\n", {"a", "bc"}},
      {"Ctrl-Z right after a line end", "a\n\x1A" "b\n", {"a"}},
      {"zero bytes are data", std::string("a\0b\n\0\n", 6), {std::string("a\0b", 3), std::string("\0", 1)}},
      {"UTF-8 mark is not part of the first line", "\xEF\xBB\xBF[S]\r\nk=v\r\n", {"[S]", "k=v"}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("f.txt"), c.bytes);
    int result = -1;
    EXPECT_EQ(LinesOf(dir.File("f.txt"), &result), c.lines);
    EXPECT_EQ(result, 1);
  }
}

TEST(LineReaderTest, HandsOnLongLinesWhole) {
  ScratchDir dir;
  // Lengths around 1022 bytes, where a reader with a fixed line buffer would
  // cut a line, and far beyond the read buffer.
  for (std::size_t length : {1021u, 1022u, 1023u, 5000u, 700000u}) {
    std::string line(length, 'x');
    line.back() = 'y';
    WriteBytes(dir.File("long.txt"), "a\r\n" + line + "\r\nb");
    EXPECT_EQ(LinesOf(dir.File("long.txt")), (StringList{"a", line, "b"})) << length;
  }
}

TEST(LineReaderTest, CarriageReturnAtABufferBoundaryStillPairsWithItsLineFeed) {
  ScratchDir dir;
  // The reader's block is 256 KiB: put the CR as the block's last byte.
  std::string first((1 << 18) - 1, 'x');
  // first has 262143 bytes, so the CR is byte 262144 and the LF opens the next block; a reader
  // that settled the CR without looking on would leave it at the end of the line.
  WriteBytes(dir.File("edge.txt"), first + "\r\nnext");
  EXPECT_EQ(LinesOf(dir.File("edge.txt")), (StringList{first, "next"}));
}

TEST(LineReaderTest, MissingFileOrDirectoryDoesNotOpen) {
  ScratchDir dir;
  int result = -1;
  EXPECT_TRUE(LinesOf(dir.File("missing.txt"), &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(LinesOf(dir.path(), &result).empty());
  EXPECT_EQ(result, 0);
}

TEST(LineReaderTest, RecognisesByteOrderMarks) {
  ScratchDir dir;
  WriteBytes(dir.File("utf8.txt"), "\xEF\xBB\xBFx");
  WriteBytes(dir.File("utf16le.txt"), "\xFF\xFE[");
  WriteBytes(dir.File("utf16be.txt"), std::string("\xFE\xFF\0[", 4));
  // One byte of a two-byte mark is no mark.
  WriteBytes(dir.File("plain.txt"), "\xFF");
  EXPECT_TRUE(LineReader(dir.File("utf8.txt")).has_utf8_mark());
  EXPECT_FALSE(LineReader(dir.File("plain.txt")).has_utf8_mark());
  EXPECT_TRUE(StartsWithUtf16Mark(dir.File("utf16le.txt")));
  EXPECT_TRUE(StartsWithUtf16Mark(dir.File("utf16be.txt")));
  EXPECT_FALSE(StartsWithUtf16Mark(dir.File("utf8.txt")));
  EXPECT_FALSE(StartsWithUtf16Mark(dir.File("plain.txt")));
  EXPECT_FALSE(StartsWithUtf16Mark(dir.File("missing.txt")));
}

}  // namespace
}  // namespace zevrin
