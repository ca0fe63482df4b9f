// The command-line text that the application sees, taken from the whole
// command line that Windows keeps for the process.
#pragma once

namespace zevrin::app {

// The part of `command_line` after the program's own name and the blanks
// (any byte from 1 to 32) after it: the text that the application framework
// keeps as m_lpCmdLine.  As the C runtime cuts it: a line that starts with a
// double quote has its name up to the closing quote (or the end), any other
// up to its first byte at or below the blank.  Nothing else is unquoted.
const char* TextAfterProgramName(const char* command_line);

}  // namespace zevrin::app
