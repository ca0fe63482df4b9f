/*
 * Feeds bytes held in memory through DecodeText into a LineReader and checks the lines, the
 * encoding name and the count of lines that could not be converted. LinesOf joins the steps: it
 * wraps a ChunkedFile in an Opened, hands it over and drains the reader, after which the tests
 * look at the TextDecoding they passed in. The tests at the end call Utf16ToActiveCodePage
 * directly, one on Windows and another elsewhere.
 */
#include "ini/text_decoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ini/line_io.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

// A file held in memory that hands over at most `chunk` bytes per read, as
// a pipe may.
class ChunkedFile : public platform::File {
 public:
  ChunkedFile(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  long Read(char* buffer, std::size_t size) override {
    // The smallest of the three limits wins, and 0 marks the end of the file: 5 bytes with chunk 3
    // and a large enough buffer come as 3, 2, 0. pos_ never passes the size, so the unsigned
    // subtraction cannot wrap.
    const std::size_t count = std::min({size, chunk_, bytes_.size() - pos_});
    bytes_.copy(buffer, count, pos_);
    pos_ += count;
    return static_cast<long>(count);
  }
  bool Write(const char*, std::size_t) override { return false; }
  bool Flush() override { return true; }
  bool Sync() override { return true; }
  bool Close() override { return true; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Puts the byte order mark first, then each unit as two bytes: "A" gives FF FE 41 00, or FE FF 00
// 41 for big-endian. Units are not checked, so a lone surrogate reaches the decoder as it stands.
std::string Utf16(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

// Every line the reader gives, each followed by "|".
std::string LinesOf(const std::string& bytes, std::size_t chunk, TextDecoding& decoding) {
  platform::Opened opened;
  opened.file = std::make_unique<ChunkedFile>(bytes, chunk);
  opened.status = platform::Status::kOk;
  LineReader reader(DecodeText(std::move(opened), decoding));
  std::string lines;
  ReadLines(reader, [&](std::string_view line) { lines.append(line).append("|"); });
  return lines;
}

TEST(TextDecodingTest, Utf16IsHandedOnAsTheCodePagesLines) {
  // A line that cannot be converted is expected as an empty line, not dropped, so the lines after
  // it keep their positions: "A,1||C,3|" with a count of 1.
  const struct {
    const char* name;
    std::u16string text;
    const char* lines;
    std::size_t unconvertible;
  } cases[] = {
      {"CR LF lines", u"Alpha,1\r\nBeta,2\r\n", "Alpha,1|Beta,2|", 0},
      {"LF lines, no last line end", u"Alpha,1\nBeta,2", "Alpha,1|Beta,2|", 0},
      {"an empty line kept", u"A\r\n\r\nB\r\n", "A||B|", 0},
      {"a lone surrogate names nothing", u"A,1\r\nB\xD800,2\r\nC,3\r\n", "A,1||C,3|", 1},
      {"a control-Z ends the text as in a code-page file", u"A\r\n\x1A" u"B\r\n", "A|", 0},
  };
  for (const auto& c : cases) {
    for (bool big_endian : {false, true}) {
      // Chunk 1 splits the mark and every unit between reads, chunk 3 can end a read inside a
      // unit, and 64 KiB leaves the whole text to one read.
      for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
        SCOPED_TRACE(std::string(c.name) + (big_endian ? ", BE" : ", LE") + ", chunk " + std::to_string(chunk));
        TextDecoding decoding;
        EXPECT_EQ(LinesOf(Utf16(c.text, big_endian), chunk, decoding), c.lines);
        EXPECT_STREQ(decoding.encoding, big_endian ? "UTF-16BE" : "UTF-16LE");
        EXPECT_EQ(decoding.unconvertible_lines, c.unconvertible);
      }
    }
  }
}

TEST(TextDecodingTest, OtherFilesAreHandedOnAsTheyAre) {
  const char* const texts[] = {"", "A", "A,1\r\nB,2\r\n", "\xEF\xBB\xBF" "A,1\r\n", "\xFF" "A\r\n"};
  for (const char* text : texts) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 16}) {
      SCOPED_TRACE(std::string(text) + ", chunk " + std::to_string(chunk));
      TextDecoding decoding;
      platform::Opened plain;
      plain.file = std::make_unique<ChunkedFile>(text, chunk);
      plain.status = platform::Status::kOk;
      // The same bytes read without DecodeText give the expected lines. In the last text, 0xFF
      // before "A" shares only its first byte with the little-endian mark and must come through as
      // data.
      LineReader reader(std::move(plain));
      std::string expected;
      ReadLines(reader, [&](std::string_view line) { expected.append(line).append("|"); });
      EXPECT_EQ(LinesOf(text, chunk, decoding), expected);
      EXPECT_STREQ(decoding.encoding, "");
    }
  }
}

#ifdef _WIN32
// Windows converts to its ANSI code page without best-fit characters: a
// character that 1252 lacks is not turned into a look-alike.
TEST(TextDecodingTest, ConversionToTheAnsiCodePage) {
  if (platform::ActiveCodePage() != 1252) GTEST_SKIP() << "the cases are for code page 1252";
  std::string out;
  EXPECT_TRUE(platform::Utf16ToActiveCodePage(u"A\u00E9\u20AC", out));
  EXPECT_EQ(out, "A\xE9\x80");
  EXPECT_FALSE(platform::Utf16ToActiveCodePage(u"\u4E00", out)) << "no form in 1252";
  EXPECT_FALSE(platform::Utf16ToActiveCodePage(u"\u0100", out)) << "best fit would give A";
  EXPECT_FALSE(platform::Utf16ToActiveCodePage(u"\xDC00", out)) << "a lone surrogate";
}
#else
// POSIX converts to the selected code page's character set (a test's choice
// of code page wins over the locale's).
TEST(TextDecodingTest, ConversionToTheActiveCodePage) {
  testing::ScopedCodePage code_page(932);
  ASSERT_TRUE(code_page.selected());
  std::string out;
  EXPECT_TRUE(platform::Utf16ToActiveCodePage(u"A\u3042", out));
  EXPECT_EQ(out, "A\x82\xA0");
  EXPECT_FALSE(platform::Utf16ToActiveCodePage(u"\u00E9", out)) << "no form in 932";
  EXPECT_FALSE(platform::Utf16ToActiveCodePage(u"\xDC00", out)) << "a lone surrogate";
  // out is reused from the calls above, so an empty text must succeed and also leave no earlier
  // bytes in it.
  EXPECT_TRUE(platform::Utf16ToActiveCodePage(u"", out));
  EXPECT_EQ(out, "");
}
#endif

}  // namespace
}  // namespace zevrin
