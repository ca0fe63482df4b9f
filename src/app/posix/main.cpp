// The zevrin command: the program's arguments, joined by single spaces, are
// the command-line text, so a shell's word splitting changes nothing.
// Prints nothing and exits 0 on every path.
#include <exception>
#include <string>

#include "app/setup_app.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  theApp.m_lpCmdLine = command_line.c_str();
  try {
    theApp.InitInstance();
  } catch (...) {
    // Out of memory is the only way here; the exit code stays 0 regardless.
  }
  return theApp.ExitInstance();
}
