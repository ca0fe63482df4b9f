// The active code page: upper-casing and lead bytes as Windows' CharUpperA
// and IsDBCSLeadByte give them, for 1252 and the double-byte code pages.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_code_page.h"
#endif

namespace zevrin::platform {
namespace {

// Puts the code page that was active back after each test.
class CodePageTest : public ::testing::Test {
 private:
  testing::ScopedCodePage saved_;
};

// Windows keeps its system code page, so there only that one is tested;
// elsewhere every supported code page can be selected.
bool Select(int code_page) {
  const bool selected = SelectCodePage(code_page);
#ifndef _WIN32
  EXPECT_TRUE(selected) << code_page;
#endif
  return selected && ActiveCodePage() == code_page;
}

std::string Upper(std::string text) {
  UpperCaseInPlace(text);
  return text;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

TEST_F(CodePageTest, Cp1252UpperCasesExactlyItsLetters) {
  if (!Select(1252)) GTEST_SKIP() << "the active code page is not 1252";
  // Every byte maps to itself except these.
  std::vector<int> expected(256);
  for (int b = 0; b < 256; ++b) expected[b] = b;
  for (int b = 'a'; b <= 'z'; ++b) expected[b] = b - 0x20;
  for (int b = 0xE0; b <= 0xFE; ++b) {
    if (b != 0xF7) expected[b] = b - 0x20;  // à..þ, not the division sign
  }
  expected[0x9A] = 0x8A;  // š Š
  expected[0x9C] = 0x8C;  // œ Œ
  expected[0x9E] = 0x8E;  // ž Ž
  expected[0xFF] = 0x9F;  // ÿ Ÿ
  // Among those kept: ß (0xDF) and µ (0xB5), whose upper-case forms are
  // not single bytes of 1252, the ordinals ª º, ƒ, and the upper-case
  // letters themselves.

  std::string all;
  std::string all_expected;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Hex(Upper(one)), Hex(std::string(1, static_cast<char>(expected[b])))) << "byte " << b;
    all += one;
    all_expected += static_cast<char>(expected[b]);
  }
  EXPECT_EQ(Hex(Upper(all)), Hex(all_expected));
  EXPECT_EQ(Upper(std::string("mixed \0 Text", 12)), std::string("MIXED \0 TEXT", 12));
  EXPECT_EQ(Upper(""), "");
}

struct LeadByteCase {
  int code_page;
  std::vector<std::pair<int, int>> lead_ranges;
};

TEST_F(CodePageTest, LeadBytesOfEachCodePage) {
  const LeadByteCase cases[] = {
      {1252, {}},
      {932, {{0x81, 0x9F}, {0xE0, 0xFC}}},
      {936, {{0x81, 0xFE}}},
      {949, {{0x81, 0xFE}}},
      {950, {{0x81, 0xFE}}},
  };
  for (const LeadByteCase& c : cases) {
    SCOPED_TRACE(c.code_page);
    if (!Select(c.code_page)) continue;
    EXPECT_EQ(HasLeadBytes(), !c.lead_ranges.empty());
    for (int b = 0; b < 256; ++b) {
      bool lead = false;
      for (const auto& [first, last] : c.lead_ranges) lead = lead || (b >= first && b <= last);
      EXPECT_EQ(IsLeadByte(static_cast<unsigned char>(b)), lead) << "byte " << b;
    }
  }
}

struct UpperCase {
  int code_page;
  std::string text;
  std::string expected;
  const char* what;
};

TEST_F(CodePageTest, DoubleByteUpperCase) {
  const UpperCase cases[] = {
      {932, "abc xyz", "ABC XYZ", "ASCII letters"},
      {932, "\x82\x81\x82\x9A", "\x82\x60\x82\x79", "full-width a and z"},
      {932, "\x83\xBF\x83\xD6", "\x83\x9F\x83\xB6", "Greek alpha and omega"},
      {932, "\x84\x70\x84\x80\x84\x91", "\x84\x40\x84\x4F\x84\x60", "Cyrillic, across the trail gap at 0x7F"},
      {932, "\xFA\x40\xEE\xEF", "\x87\x54\x87\x54", "small Roman numeral one, both codes"},
      {932, "\x83\x61", "\x83\x61", "katakana whose trail byte is 'a'"},
      {932, "\x81\x61z", "\x81\x61Z", "symbol with trail byte 'a', then a letter"},
      {932, "x\x83\x7Ay\x82\x81", "X\x83\x7AY\x82\x60", "mixed"},
      {932, "\x88\x9F\xB1\xA0\xFD", "\x88\x9F\xB1\xA0\xFD", "kanji, half-width katakana, bytes outside"},
      {932, "a\x82", "A\x82", "lead byte at the end"},
      {932, "\x82", "\x82", "lone lead byte"},
      {932, "\x82\x82\x61", "\x82\x61\x41", "pairs taken from the left"},
      {932, "\xED\x40\x87\x90\xFA\x4A\xFA\x54", "\xFA\x5C\x81\xE0\x87\x54\x81\xCA",
       "a character with two codes comes back as the one Windows converts to"},
      {932, "\xFA\x5C\x81\xE0\x87\x54\x81\xCA", "\xFA\x5C\x81\xE0\x87\x54\x81\xCA",
       "those codes stay"},
      {936, "\xA3\xE1\xA6\xC1\xA7\xD1\xA2\xA1", "\xA3\xC1\xA6\xA1\xA7\xA1\xA2\xF1", "full-width, Greek, Cyrillic, Roman"},
      {936, "\x81\x61q", "\x81\x61Q", "hanzi with trail byte 'a'"},
      {936, "\xA8\xA1", "\xA8\xA1", "pinyin a with macron: no upper case in 936"},
      {949, "\xA9\xA1\xA3\xE1\xAC\xD1", "\xA8\xA1\xA3\xC1\xAC\xA1", "ae, full-width a, Cyrillic"},
      {949, "\xA9\xA5\xA9\xAC", "\xA9\xA5\xA9\xAC", "dotless i and sharp s stay"},
      {949, "\x81\x61\xA8\xCD", "\x81\x61\xA8\xCD", "hangul with trail 'a', circled a"},
      {950, "\xA3\x5C\xA2\xE9", "\xA3\x44\xA2\xCF", "alpha (trail byte is a backslash), full-width a"},
      {950, "\xA4\x61z", "\xA4\x61Z", "hanzi with trail byte 'a'"},
      {950, "\xA2\xCC\xA2\xA4\xF9\xFA", "\xA4\x51\xF9\xF9\xA2\x7E", "characters with two codes"},
      {950, "\xC7\xCC\xC7\xE8", "\xC7\xCC\xC7\xE8", "user-defined area: no case"},
      {932, "abcdefgh\x82\x81ijklmnopq", "ABCDEFGH\x82\x60IJKLMNOPQ", "eight ASCII bytes, then full-width a"},
      {932, "abcdefg\x82\x61" "hijklmnop", "ABCDEFG\x82\x61" "HIJKLMNOP", "lead byte eighth, its trail byte 'a'"},
      {932, "abcdefghijklmno\x82\x61xyz", "ABCDEFGHIJKLMNO\x82\x61XYZ", "trail byte 'a' in the next eight"},
      {950, "\xA4\x61" "abcdefghijklmnop", "\xA4\x61" "ABCDEFGHIJKLMNOP", "trail byte 'a' first, ASCII after"},
#ifndef _WIN32
      // A lead byte and a byte that make no character together are still one
      // character, and stay as they are.  (Windows' CharUpperA writes its
      // default character there instead, 0x8145 under 932; folding never
      // loses bytes so.)
      {932, "\x85\x61", "\x85\x61", "unassigned row"},
      {932, "\x81\x20z", "\x81\x20Z", "byte that is no trail byte"},
      {949, "\xC9\x61", "\xC9\x61", "user-defined row, trail byte 'a'"},
      {950, "\xA1\x80", "\xA1\x80", "byte that is no trail byte"},
#endif
  };
  for (const UpperCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.code_page) + ": " + c.what);
    if (!Select(c.code_page)) continue;
    EXPECT_EQ(Hex(Upper(c.text)), Hex(c.expected));
  }
}

// Upper-casing takes runs of ASCII bytes in one step, which holds only
// while every code page keeps ASCII as it is, but for a to z.
TEST_F(CodePageTest, AsciiIsTheSameInEveryCodePage) {
  for (int code_page : {1252, 932, 936, 949, 950}) {
    SCOPED_TRACE(code_page);
    if (!Select(code_page)) continue;
    std::string ascii;
    std::string expected;
    for (int b = 0; b < 128; ++b) {
      EXPECT_FALSE(IsLeadByte(static_cast<unsigned char>(b))) << "byte " << b;
      const char upper = static_cast<char>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
      EXPECT_EQ(Hex(Upper(std::string(1, static_cast<char>(b)))), Hex(std::string(1, upper))) << "byte " << b;
      ascii += static_cast<char>(b);
      expected += upper;
    }
    // Every offset and length, so that the runs begin and end anywhere.
    for (std::size_t start = 0; start < 16; ++start) {
      for (std::size_t length = 0; start + length <= ascii.size(); length += 5) {
        ASSERT_EQ(Hex(Upper(ascii.substr(start, length))), Hex(expected.substr(start, length)))
            << start << " " << length;
      }
    }
  }
}

TEST_F(CodePageTest, UnsupportedCodePageIsRefused) {
  const int before = ActiveCodePage();
  for (int code_page : {0, -1, 437, 1250, 54936, 65001}) {
    EXPECT_FALSE(SelectCodePage(code_page)) << code_page;
    EXPECT_EQ(ActiveCodePage(), before);
  }
}

#ifndef _WIN32

TEST(CharacterSetTest, NamesMapToCodePages) {
  const std::pair<const char*, int> cases[] = {
      {"SHIFT_JIS", 932},   {"SJIS", 932},       {"sjis", 932},        {"CP932", 932},
      {"WINDOWS-31J", 932}, {"GBK", 936},        {"GB2312", 936},      {"EUC-CN", 936},
      {"GB18030", 936},     {"CP936", 936},      {"EUC-KR", 949},      {"eucKR", 949},
      {"CP949", 949},       {"UHC", 949},        {"BIG5", 950},        {"Big5", 950},
      {"BIG5-HKSCS", 950},  {"Big5HKSCS", 950},  {"CP950", 950},       {"UTF-8", 1252},
      {"ANSI_X3.4-1968", 1252}, {"ISO-8859-1", 1252}, {"EUC-JP", 1252}, {"BIG5X", 1252},
      {"GB", 1252},         {"", 1252},
  };
  for (const auto& [name, code_page] : cases) EXPECT_EQ(CodePageOfCharacterSet(name), code_page) << name;
}

// CodePageOfEnvironment() in a child process with `locale_path` as LOCPATH
// and `locale` as LC_ALL, so that neither the variables nor what glibc's
// newlocale allocates for LOCPATH (and never frees) stay with the tests.
// -2 when the call changed the program's own locale, -1 when the child failed.
int CodePageInChild(const std::string& locale_path, const std::string& locale) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("LOCPATH", locale_path.c_str(), 1);
    setenv("LC_ALL", locale.c_str(), 1);
    const std::string before = std::setlocale(LC_ALL, nullptr);
    int code_page = CodePageOfEnvironment();
    if (before != std::setlocale(LC_ALL, nullptr)) code_page = -2;
    const bool written = write(fds[1], &code_page, sizeof code_page) == sizeof code_page;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  int code_page = -1;
  if (pid < 0 || read(fds[0], &code_page, sizeof code_page) != sizeof code_page) code_page = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return code_page;
}

TEST(CharacterSetTest, EnvironmentLocaleChoosesTheCodePage) {
  // A Korean EUC-KR locale compiled for this test alone.
  testing::ScratchDir dir;
  const std::string locales = testing::NativePath(dir.path());
  const std::string command =
      "localedef -c -i ko_KR -f EUC-KR '" + locales + "/ko_KR.EUC-KR' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  if (!testing::Exists(dir.path() + "\\ko_KR.EUC-KR")) GTEST_SKIP() << "localedef cannot build ko_KR.EUC-KR";

  EXPECT_EQ(CodePageInChild(locales, "ko_KR.EUC-KR"), 949);
  EXPECT_EQ(CodePageInChild(locales, "xx_XX.NOSUCHSET"), 1252);
  EXPECT_EQ(CodePageInChild(locales, "C"), 1252);
}

#endif  // _WIN32

}  // namespace
}  // namespace zevrin::platform
