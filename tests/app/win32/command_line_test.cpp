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

TEST(TextAfterProgramNameTest, PointsIntoTheCommandLine) {
  // The framework keeps a pointer into the process's own command line.
  const char command_line[] = "Zevrin.exe x";
  EXPECT_EQ(TextAfterProgramName(command_line), command_line + 11);
}

}  // namespace
}  // namespace zevrin::app
