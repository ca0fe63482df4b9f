// launch_wide.exe FILE: runs the command line held in FILE, which is UTF-8,
// as the UTF-16 command line that CreateProcessW hands over, character for
// character, and ends with that program's exit code.  This is how a Unicode
// installer (NSIS 3, Inno Setup 6, Windows Installer) starts a program; the
// program's own GetCommandLineA would get a best-fit conversion of it.
// The file holds the whole command line, the program's own name first; a
// trailing line feed is not part of it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "command_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launch_wide.exe FILE\n");
    return 125;
  }
  std::string utf8;
  if (!ReadCommandFile("launch_wide.exe", argv[1], utf8)) return 125;
  std::wstring command_line;
  if (!utf8.empty()) {
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                     nullptr, 0);
    if (length <= 0) {
      std::fprintf(stderr, "launch_wide.exe: the file is not UTF-8\n");
      return 125;
    }
    command_line.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), command_line.data(), length);
  }
  command_line.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "launch_wide.exe: CreateProcessW failed (%lu)\n", GetLastError());
    return 125;
  }
  return ExitCodeOnceEnded(process);
}
