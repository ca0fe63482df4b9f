// UTF-16 and UTF-8: every UTF-16 text that Windows may use as a name, lone
// surrogates included, has a UTF-8 form that converts back to it; no other
// byte sequence passes for UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace zevrin::platform {
namespace {

TEST(Utf8Test, EveryUtf16TextHasAFormThatConvertsBack) {
  const struct {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"C:\\a|b", "C:\\a|b"},
      {u"\u041E\u043B\u044C\u0433\u0430", "\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0"},  // Ольга
      {u"\u03A9mega", "\xCE\xA9mega"},
      {u"a\uFF5Cb", "a\xEF\xBD\x9C" "b"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a pair of surrogates is one character
      {u"\x7F\x80\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {std::u16string{char16_t(0xD800), u'x'}, "\xED\xA0\x80x"},  // lone surrogates
      {std::u16string{u'x', char16_t(0xDFFF)}, "x\xED\xBF\xBF"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},  // the wrong order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.wide), c.utf8) << c.utf8;
    std::u16string back;
    EXPECT_TRUE(Utf8ToUtf16(c.utf8, back)) << c.utf8;
    EXPECT_EQ(back, c.wide) << c.utf8;
  }
}

TEST(Utf8Test, OtherBytesAreNotUtf8) {
  const char* cases[] = {
      "\x80",              // a continuation byte alone
      "\xC3",              // a character cut short
      "\xC3x",
      "\xC0\xAF",          // an overlong "/"
      "\xE0\x80\xAF",      // the same in three bytes
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",
      "\x95\x5C",          // 表 in Shift_JIS
  };
  for (const char* c : cases) {
    std::u16string out;
    EXPECT_FALSE(Utf8ToUtf16(c, out)) << c;
  }
}

}  // namespace
}  // namespace zevrin::platform
