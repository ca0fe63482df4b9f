// Text operations: splitting, fields, trimming, case-aware tests, prefix and
// suffix removal and replacement, under the single-byte code page and under
// Shift_JIS (932).
#include "text/text_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using namespace std::string_literals;

// Shift_JIS characters whose trail byte is an ASCII separator or letter.
const std::string kHyou = "\x95\x5C";  // 表, trail byte "\"
const std::string kSo = "\x83\x5C";    // ソ, trail byte "\"
const std::string kPo = "\x83\x7C";    // ポ, trail byte "|"
const std::string kKa = "\x83\x61";    // katakana with trail byte "a"

// Runs a test under one code page, skipped where that page cannot be chosen,
// and puts the page that was active back afterwards.
template <int kCodePage>
class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!code_page_.selected()) GTEST_SKIP() << "code page " << kCodePage << " cannot be selected here";
  }

 private:
  testing::ScopedCodePage code_page_{kCodePage};
};

using Cp1252Test = CodePageTest<1252>;
using Cp932Test = CodePageTest<932>;

TEST(SplitTest, TextBeforeAndAfterTheFirstOccurrence) {
  const struct {
    std::string text, delimiter, before, after;
  } cases[] = {
      {"a=b=c", "=", "a", "b=c"},
      {"abc", "=", "abc", ""},
      {"=abc", "=", "", "abc"},
      {"abc=", "=", "abc", ""},
      {"abc", "", "", "abc"},
      {"", "=", "", ""},
      {"", "", "", ""},
      {"a::b::c", "::", "a", "b::c"},
      {"aaab", "ab", "aa", ""},
      {"ab", "abc", "ab", ""},
      {"aXb", "x", "aXb", ""},  // exact: never at a match that ignores case
      {"a\0b\0c"s, "\0"s, "a", "b\0c"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\", delimiter \"" + c.delimiter + "\"");
    EXPECT_EQ(TextBefore(c.text, c.delimiter), c.before);
    EXPECT_EQ(TextAfter(c.text, c.delimiter), c.after);
  }
}

TEST(TrimTextTest, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\f a \t b \f\v\n\r\t", "a \t b"},
      {" \t\r\n ", ""},
      {"", ""},
      {"abc", "abc"},
      {"\x08x\x0E", "\x08x\x0E"},  // 8 and 14 are not white space
      {"\0 x \0"s, "\0 x \0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimText(c.text), c.trimmed) << "\"" << c.text << "\"";
}

TEST(ReverseTextTest, ReversesBytes) {
  EXPECT_EQ(ReverseText("abc"), "cba");
  EXPECT_EQ(ReverseText("a"), "a");
  EXPECT_EQ(ReverseText(""), "");
  EXPECT_EQ(ReverseText("a\0b"s), "b\0a"s);
}

struct CaseTest {
  std::string text, pattern;
  int case_flag;
  int expected;
};

TEST(ContainsTextTest, FoldsCaseOnlyWithFlagZero) {
  const CaseTest cases[] = {
      {"/silent /norestart", "/SILENT", 0, 1},
      {"/silent /norestart", "/SILENT", 1, 0},
      {"/silent /norestart", "/SILENT", 2, 0},  // any flag but 0 compares exactly
      {"/SILENT", "/SILENT", 1, 1},
      {"abc", "", 1, 1},
      {"", "", 0, 1},
      {"", "a", 0, 0},
      {"ab", "abc", 0, 0},
      {"a\0b"s, "\0"s, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsText(c.text, c.pattern, c.case_flag), c.expected)
        << "\"" << c.text << "\" holds \"" << c.pattern << "\", flag " << c.case_flag;
  }
}

TEST(EqualsTextTest, SameLengthAndBytesAfterOptionalFolding) {
  const CaseTest cases[] = {
      {"Zanto Filter", "ZANTO filter", 0, 1},
      {"Zanto Filter", "ZANTO filter", 1, 0},
      {"abc", "abc", 1, 1},
      {"abc", "abcd", 0, 0},
      {"abc", "ab", 0, 0},
      {"", "", 0, 1},
      {"", "", 1, 1},
      {"", "a", 0, 0},
      {"a\0b"s, "a\0c"s, 1, 0},
      {"a\0b"s, "A\0B"s, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsText(c.text, c.pattern, c.case_flag), c.expected)
        << "\"" << c.text << "\" = \"" << c.pattern << "\", flag " << c.case_flag;
  }
}

TEST_F(Cp1252Test, FoldingUsesTheCodePagesLetters) {
  const CaseTest cases[] = {
      {"\xE9t\xE9", "\xC9T\xC9", 0, 1},  // été ÉTÉ
      {"\xE9t\xE9", "\xC9T\xC9", 1, 0},
      {"\xFF\x9A\x9C\x9E", "\x9F\x8A\x8C\x8E", 0, 1},  // ÿšœž ŸŠŒŽ
      {"\xF7", "\xD7", 0, 0},                          // ÷ is not the lower case of ×
      {"stra\xDF" "e", "STRASSE", 0, 0},               // ß keeps its one byte
      {"stra\xDF" "e", "STRA\xDF" "E", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsText(c.text, c.pattern, c.case_flag), c.expected) << c.text << " = " << c.pattern;
  }
  EXPECT_EQ(ContainsText("caf\xE9 noir", "\xC9 N", 0), 1);
  EXPECT_EQ(ContainsText("caf\xE9 noir", "\xC9 N", 1), 0);
}

TEST(StripLeadingTest, RemovesOneOccurrenceAtTheStart) {
  const struct {
    std::string text, prefix, result;
  } cases[] = {
      {"xxabc", "x", "xabc"},
      {"abxc", "x", "abxc"},
      {"abc", "", "abc"},
      {"abc", "abc", ""},
      {"", "x", ""},
      {"ab", "abc", "ab"},
      {"Xabc", "x", "Xabc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripLeading(c.text, c.prefix), c.result) << "\"" << c.text << "\" less \"" << c.prefix << "\"";
  }
}

TEST(StripTrailingTest, RemovesOneOccurrenceAtTheEnd) {
  const struct {
    std::string text, suffix, result;
  } cases[] = {
      {"C:\\dir\\", "\\", "C:\\dir"},
      {"C:\\dir\\\\", "\\", "C:\\dir\\"},
      {"C:\\dir", "\\", "C:\\dir"},
      {"\\", "\\", ""},
      {"", "\\", ""},
      {"file.txt.bak", ".bak", "file.txt"},
      {"abcbc", "bc", "abc"},
      {"bcx", "bc", "bcx"},
      {"abc", "", "abc"},
      {"abC", "c", "abC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTrailing(c.text, c.suffix), c.result)
        << "\"" << c.text << "\" less \"" << c.suffix << "\"";
  }
}

struct ReplaceCase {
  std::string text, pattern, replacement;
  int case_flag;
  std::string result;
};

template <typename Replace, size_t N>
void ExpectReplacements(Replace replace, const ReplaceCase (&cases)[N]) {
  for (const auto& c : cases) {
    EXPECT_EQ(replace(c.text, c.pattern, c.replacement, c.case_flag), c.result)
        << "\"" << c.text << "\": \"" << c.pattern << "\" by \"" << c.replacement << "\", flag "
        << c.case_flag;
  }
}

TEST(ReplaceRepeatedlyTest, ReplacesUntilNoOccurrenceIsLeft) {
  const ReplaceCase cases[] = {
      {"a\\\\\\\\b", "\\\\", "\\", 1, "a\\b"},  // four backslashes become one, not two
      {"\\\\a\\\\\\b\\\\", "\\\\", "\\", 1, "\\a\\b\\"},
      {"aaaa", "aa", "a", 1, "a"},
      {"aabb", "ab", "", 1, ""},  // an occurrence formed by a replacement goes too
      {"abc", "x", "y", 1, "abc"},
      {"", "a", "", 1, ""},
      // A replacement that holds the pattern leaves the text as it is.
      {"a:b:c", ":", ":\\", 1, "a:b:c"},
      {"abc", "", "x", 1, "abc"},
      {"aBc", "B", "b", 1, "abc"},
      {"aBc", "B", "b", 0, "aBc"},
      // Ignoring case, each occurrence found on a folded copy is replaced
      // where it stands in the text, so the loop ends.
      {"xAaBy", "ab", "", 0, "xAy"},
      {"xYYx", "yy", "y", 0, "xyx"},
      {"xYYx", "yy", "y", 1, "xYYx"},
  };
  ExpectReplacements([](auto... args) { return ReplaceRepeatedly(args...); }, cases);
}

TEST(ReplaceAllTest, ReplacesEveryOccurrenceInOnePass) {
  const ReplaceCase cases[] = {
      {"a:b:c", ":", ":\\", 1, "a:\\b:\\c"},
      {"C:\\x:", ":", ":\\", 1, "C:\\\\x:\\"},  // a colon with a backslash gets a second
      {"aaa", "aa", "b", 1, "ba"},
      {"aa", "a", "aa", 1, "aaaa"},  // the replacement is not searched again
      {"abc", "x", "y", 1, "abc"},
      {"", "a", "b", 1, ""},
      {" ab ab ", "ab", "", 1, "   "},
      {"abc", "", "X", 1, "abc"},
      {"", "", "X", 0, ""},
      {"aXbxc", "x", "-", 1, "aXb-c"},
      {"aXbxc", "x", "-", 0, "a-b-c"},
      {"ABab", "ab", "[&]", 0, "[&][&]"},
  };
  ExpectReplacements([](auto... args) { return ReplaceAll(args...); }, cases);
}

TEST_F(Cp1252Test, CaseInsensitiveReplacementKeepsTheOtherBytes) {
  EXPECT_EQ(ReplaceAll("\xE9t\xC9", "\xE9", "e", 0), "ete");
  EXPECT_EQ(ReplaceRepeatedly("\xC0\xE0\xE0!", "\xE0\xE0", "\xE0", 0), "\xE0!");
}

TEST(FieldAtTest, CommandLineFields) {
  const std::string line = "  C:\\src\\a.ini | C:\\dst\\b.ini|sel.txt  |  /SILENT ";
  const struct {
    int n;
    std::string field;
  } cases[] = {
      {1, "C:\\src\\a.ini"}, {2, "C:\\dst\\b.ini"}, {3, "sel.txt"}, {4, "/SILENT"},
      {5, ""},               {100, ""},             {0, line},      {-1, line},
      {std::numeric_limits<int>::min(), line},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldAt(line, "|", c.n), c.field) << "field " << c.n;
}

TEST(FieldAtTest, EmptyFieldsAndOddDelimiters) {
  const struct {
    std::string text, delimiter;
    int n;
    std::string field;
  } cases[] = {
      {"a||b", "|", 2, ""},
      {"a||b", "|", 3, "b"},
      {"|a", "|", 1, ""},
      {"|a", "|", 2, "a"},
      {"a|", "|", 2, ""},
      {" abc ", "|", 1, "abc"},
      {" abc ", "|", 2, ""},
      {"a|b", "", 1, ""},
      {"a|b", "", 3, ""},
      {"a|b", "", 0, "a|b"},
      {"a::b::c", "::", 3, "c"},
      {"aXb", "x", 1, "aXb"},
      {"aXb", "x", 2, ""},
      {"", "|", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldAt(c.text, c.delimiter, c.n), c.field)
        << "\"" << c.text << "\" at \"" << c.delimiter << "\", field " << c.n;
  }
}

// ---- Shift_JIS: a lead byte and the byte after it are one character ----------

TEST_F(Cp932Test, SearchesMatchOnlyWhereACharacterBegins) {
  const struct {
    std::string text, pattern;
    std::size_t position;
  } cases[] = {
      {kHyou, "\\", std::string_view::npos},
      {kHyou + "\\", "\\", 2},
      {"C:\\" + kSo + "\\x", "\\", 2},
      {kSo + "\\", "\\\\", std::string_view::npos},  // the trail byte pairs with no "\"
      {kSo + "\\\\", "\\\\", 2},
      {kPo + "|", "|", 2},
      {kKa, "a", std::string_view::npos},
      {"x" + kKa + "a", "a", 3},
      {kHyou, kHyou, 0},
      {"a" + kHyou, kHyou, 1},
      {kHyou, "", 0},
      {"\x95", "\x95", 0},  // a lone lead byte at the end is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.text, c.pattern), c.position) << "\"" << c.text << "\" at \"" << c.pattern << "\"";
  }
  EXPECT_EQ(ContainsText(kHyou, "\\", 1), 0);
  EXPECT_EQ(ContainsText(kKa, "A", 0), 0);  // folding leaves the trail byte alone too
}

TEST_F(Cp932Test, SplittingSkipsTrailBytes) {
  EXPECT_EQ(TextBefore(kHyou + "x\\y", "\\"), kHyou + "x");
  EXPECT_EQ(TextAfter(kHyou + "x\\y", "\\"), "y");
  EXPECT_EQ(TextAfter(kHyou, "\\"), "");
  EXPECT_EQ(FieldAt(kPo + "|" + kPo + "x|z", "|", 1), kPo);
  EXPECT_EQ(FieldAt(kPo + "|" + kPo + "x|z", "|", 2), kPo + "x");
  EXPECT_EQ(FieldAt(kPo + "|" + kPo + "x|z", "|", 3), "z");
}

TEST_F(Cp932Test, TrimStepsOverDoubleByteCharacters) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"  " + kHyou + " \t", kHyou},
      {" \x81\x40 ", "\x81\x40"},      // the ideographic space is not white space
      {"\x95 ", "\x95 "},              // the space is the second byte of a character
      {"a \x95\t", "a \x95\t"},
      {"\t" + kSo + kHyou + "\r\n", kSo + kHyou},
      {"x\x95", "x\x95"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimText(c.text), c.trimmed) << "\"" << c.text << "\"";
}

TEST_F(Cp932Test, ReverseKeepsEachPairInOrder) {
  EXPECT_EQ(ReverseText("a" + kHyou + "b"), "b" + kHyou + "a");
  EXPECT_EQ(ReverseText(kSo + kHyou), kHyou + kSo);
  EXPECT_EQ(ReverseText("\x82\xA0\x82\xA2"), "\x82\xA2\x82\xA0");
  EXPECT_EQ(ReverseText("a\x95"), "\x95" "a");
}

TEST_F(Cp932Test, StripTrailingNeverTakesATrailByte) {
  const struct {
    std::string text, suffix, result;
  } cases[] = {
      {"C:\\" + kHyou, "\\", "C:\\" + kHyou},
      {"C:\\" + kHyou + "\\", "\\", "C:\\" + kHyou},
      {kSo, "\\", kSo},
      {"ab" + kPo, "|", "ab" + kPo},
      {"a" + kHyou, kHyou, "a"},
      {kHyou + kHyou, kHyou, kHyou},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTrailing(c.text, c.suffix), c.result)
        << "\"" << c.text << "\" less \"" << c.suffix << "\"";
  }
}

TEST_F(Cp932Test, CaseFoldingAndReplacementKeepCharacterBoundaries) {
  EXPECT_EQ(EqualsText("\x82\x81", "\x82\x60", 0), 1);  // full-width a and A
  EXPECT_EQ(EqualsText(kKa, "\x83\x41", 0), 0);
  EXPECT_EQ(ReplaceAll(kKa + "a", "A", "b", 0), kKa + "b");
  EXPECT_EQ(ReplaceAll(kHyou + ":x", ":", ":\\", 1), kHyou + ":\\x");
  EXPECT_EQ(ReplaceRepeatedly(kSo + "\\\\x", "\\\\", "\\", 1), kSo + "\\x");
  EXPECT_EQ(ReplaceRepeatedly(kSo + "\\", "\\\\", "\\", 1), kSo + "\\");
}


// ---- UTF-8, the form of paths and the command line on Windows ----------------
// Under Shift_JIS a UTF-8 continuation byte may look like a lead byte (Á is
// C3 81, and 81 leads in 932; Ω is CE A9, ｜ is EF BD 9C): walked by the
// code page, such a byte would swallow the "|" or "\" after it.  Walked as
// UTF-8, every ASCII byte is a character of its own.

constexpr TextForm kUtf8 = TextForm::kUtf8;
const std::string kAacute = "\xC3\x81";           // Á
const std::string kOmega = "\xCE\xA9";            // Ω
const std::string kFullwidthBar = "\xEF\xBD\x9C";  // ｜

TEST_F(Cp932Test, Utf8TextIsWalkedByItsOwnCharacters) {
  const std::string line = "C:\\" + kAacute + "|C:\\" + kAacute + "\\t.ini|a" + kFullwidthBar + "b| /SILENT ";
  EXPECT_EQ(FieldAt(line, "|", 1, kUtf8), "C:\\" + kAacute);
  EXPECT_EQ(FieldAt(line, "|", 2, kUtf8), "C:\\" + kAacute + "\\t.ini");
  EXPECT_EQ(FieldAt(line, "|", 3, kUtf8), "a" + kFullwidthBar + "b");  // a fullwidth bar is no separator
  EXPECT_EQ(FieldAt(line, "|", 4, kUtf8), "/SILENT");
  EXPECT_EQ(FindText(kAacute + "\\", "\\", kUtf8), 2u);
  EXPECT_EQ(TextAfter("C:\\" + kAacute + "\\x", "\\", kUtf8), kAacute + "\\x");
  EXPECT_EQ(TrimText(" " + kAacute + " ", kUtf8), kAacute);
  EXPECT_EQ(ReverseText("a" + kOmega + kFullwidthBar + "b", kUtf8), "b" + kFullwidthBar + kOmega + "a");
  EXPECT_EQ(StripTrailing("C:\\" + kAacute + "\\", "\\", kUtf8), "C:\\" + kAacute);
  // The same text walked by the code page loses its separators.
  EXPECT_EQ(FieldAt(line, "|", 1), "C:\\" + kAacute + "|C:\\" + kAacute + "\\t.ini");
}

TEST(Utf8FormTest, OnlyAsciiLettersHaveCase) {
  const struct {
    std::string text, upper;
  } cases[] = {
      {"/silent", "/SILENT"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},  // été: é is left as it is
      {"\xEF\xBD\x93ilent", "\xEF\xBD\x93ILENT"},  // a fullwidth s is no s
      {"\xC5\xBF", "\xC5\xBF"},                    // nor is the long s
  };
  for (const auto& c : cases) EXPECT_EQ(UpperCased(c.text, kUtf8), c.upper) << c.text;
  EXPECT_EQ(ContainsText("/sIlEnT", "/SILENT", 0, kUtf8), 1);
  EXPECT_EQ(ContainsText("\xEF\xBC\x8FSILENT", "/SILENT", 0, kUtf8), 0);  // ／SILENT
  EXPECT_EQ(EqualsText("/remove", "/REMOVE", 0, kUtf8), 1);
}

}  // namespace
}  // namespace zevrin
