/*
 * Turns a wide command line, less the program's name, into UTF-8.
 */
#include "app/win32/command_line.h"

#include "platform/platform.h"

namespace zevrin::app {

std::string CommandTextOf(const wchar_t* command_line) {
  const wchar_t* text = TextAfterProgramName(command_line);
  std::u16string wide;
  // Copies unit by unit, so surrogate pairs reach the conversion whole.
  for (; *text != 0; ++text) wide += static_cast<char16_t>(*text);
  return platform::Utf16ToUtf8(wide);
}

}  // namespace zevrin::app
