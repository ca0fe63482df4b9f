// The command-line text that the application sees, taken from the whole
// command line that Windows keeps for the process.
#pragma once

namespace zevrin::app {

// The part of `command_line` after the program's own name and the blanks
// (any byte from 1 to 32) after it: the text that the application framework
// keeps as m_lpCmdLine.  The name is the first run of non-blank bytes, where
// a blank inside double quotes does not end it; nothing else is unquoted.
const char* TextAfterProgramName(const char* command_line);

}  // namespace zevrin::app
