// The command-line text that Zevrin.exe works on: what follows the
// program's own name in the command line that Windows keeps, as the
// application framework cuts it.
#include "app/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace zevrin::app {
namespace {

TEST(TextAfterProgramNameTest, CutsOffTheNameAndTheBlanksAfterIt) {
  struct Case {
    const char* command_line;
    const char* text;
  } cases[] = {
      {"Zevrin.exe a|b|c|/SILENT", "a|b|c|/SILENT"},
      {"Zevrin.exe    a | b ", "a | b "},  // blanks after the text are kept
      {"Zevrin.exe\t \ta", "a"},            // tabs are blanks
      {"Zevrin.exe\x01\x1f" "a", "a"},      // so is every control byte
      {"Zevrin.exe", ""},
      {"Zevrin.exe   ", ""},
      {"", ""},
      // A quoted name may hold blanks.
      {"\"C:\\Program Files\\Zevrin\\Zevrin.exe\" a|b", "a|b"},
      // Only a quote at the start quotes: an unquoted name ends at its
      // first blank, quote or none.
      {"C:\\\"Program Files\"\\Zevrin.exe a", "Files\"\\Zevrin.exe a"},
      // A quoted name ends at its closing quote; what follows is the text,
      // with or without a blank between.
      {"\"C:\\Zevrin.exe\"a|b c", "a|b c"},
      {"\"C:\\Zevrin.exe\"\"a b\"|c", "\"a b\"|c"},
      {"\"C:\\Zevrin.exe\" \t a", "a"},
      {"\"C:\\Program Files\\Zevrin.exe\"", ""},
      {"\"\"a|b", "a|b"},
      {"\"C:\\never closed a|b", ""},
      // DEL is above the blank and so part of the name.
      {"Zevrin.exe\x7f\x01" "a", "a"},
      // Nothing in the text itself is unquoted or unescaped.
      {"Zevrin.exe \"Z:\\a b.ini\"|\\\"t\\\"|s|", "\"Z:\\a b.ini\"|\\\"t\\\"|s|"},
      // Bytes above 0x7F in the name are not blanks.
      {"C:\\\xC4\xE9\xA0\xFF\\Zevrin.exe a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(TextAfterProgramName(c.command_line)), c.text) << c.command_line;
  }
}

// The UTF-16 command line, cut by the same rule: only U+0022 quotes and
// only units up to the blank are blanks, so a fullwidth quote (U+FF02) or
// an ideographic space (U+3000) is part of the name.  The core gets the text
// as UTF-8, a lone surrogate kept.
TEST(TextAfterProgramNameTest, TheUtf16CommandLine) {
  const struct {
    const wchar_t* command_line;
    const char* text;
  } cases[] = {
      {L"Zevrin.exe a|b|c|/SILENT", "a|b|c|/SILENT"},
      {L"\"C:\\\u03A9mega\\Zevrin.exe\" C:\\\u041E\u043B\u044C\u0433\u0430\\s.ini|t",
       "C:\\\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0\\s.ini|t"},
      {L"\uFF02C:\\a b\uFF02 x", "b\xEF\xBC\x82 x"},       // ＂ is no quote
      {L"\"C:\\a\uFF02b\\Zevrin.exe\" x", "x"},
      {L"Zevrin.exe\u3000a b", "b"},                        // nor is the ideographic space a blank
      {L"Zevrin.exe a\uFF5Cb|c", "a\xEF\xBD\x9C" "b|c"},  // ｜ stays a character
      {L"Zevrin.exe \xD800x", "\xED\xA0\x80x"},
      {L"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandTextOf(c.command_line), c.text) << c.text;
}

TEST(TextAfterProgramNameTest, PointsIntoTheCommandLine) {
  // The framework keeps a pointer into the process's own command line.
  const char command_line[] = "Zevrin.exe x";
  EXPECT_EQ(TextAfterProgramName(command_line), command_line + 11);
}

}  // namespace
}  // namespace zevrin::app
