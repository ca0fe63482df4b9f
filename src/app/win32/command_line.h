// The command-line text that the application sees, taken from the whole
// command line that Windows keeps for the process.
#pragma once

#include <string>
#include <type_traits>

namespace zevrin::app {

// The part of `command_line` after the program's own name and the blanks
// (any unit from 1 to 32) after it: the text that the application
// framework keeps as m_lpCmdLine.  As the C runtime cuts it: a line that
// starts with a double quote has its name up to the closing quote (or the
// end), any other up to its first unit at or below the blank.  Nothing else
// is unquoted.  For the UTF-16 command line (GetCommandLineW) and for bytes
// alike; in UTF-16 only U+0022 is a quote, never a fullwidth one.
template <typename Char>
const Char* TextAfterProgramName(const Char* command_line) {
  using Unit = std::make_unsigned_t<Char>;
  auto is_blank = [](Char c) { return c != 0 && static_cast<Unit>(c) <= ' '; };
  const Char* p = command_line;
  // Where the C runtime's start-up code ends the name, so that the fields
  // that any Windows program would see are the ones we see: a quoted name
  // ends at its closing quote, whatever follows it.
  if (*p == '"') {
    ++p;
    while (*p != 0 && *p != '"') ++p;
    if (*p == '"') ++p;
  } else {
    while (static_cast<Unit>(*p) > ' ') ++p;
  }
  while (is_blank(*p)) ++p;
  return p;
}

// The text after the program's name in the UTF-16 command line, as the
// core takes it: UTF-8 (a lone surrogate kept, as platform::Utf16ToUtf8
// does).
std::string CommandTextOf(const wchar_t* command_line);

}  // namespace zevrin::app
