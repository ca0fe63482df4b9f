// launch.exe FILE [PID_FILE]: runs the command line held in FILE, byte for
// byte, and ends with that program's exit code.  With PID_FILE, the
// program's process id is written there as Wine's debug output shows it
// (four or more lower-case hex digits), so that a test can pick the
// program's own lines out of a WINEDEBUG=+pid trace.
//
// Wine builds a program's command line from Unix arguments and quotes any
// argument with a blank in it, so a command line with doubled blanks, quotes
// or blanks before a field cannot be given to Zevrin.exe directly.  The file
// holds the whole command line, the program's own name first; a trailing
// line feed is not part of it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "command_file.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: launch.exe FILE [PID_FILE]\n");
    return 125;
  }
  std::string command_line;
  if (!ReadCommandFile("launch.exe", argv[1], command_line)) return 125;

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "launch.exe: CreateProcessA failed (%lu)\n", GetLastError());
    return 125;
  }
  if (argc == 3) {
    if (std::FILE* out = std::fopen(argv[2], "wb")) {
      std::fprintf(out, "%04lx\n", process.dwProcessId);
      std::fclose(out);
    }
  }
  return ExitCodeOnceEnded(process);
}
