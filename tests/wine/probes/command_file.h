// What the launch probes share: reading the file that holds a command line
// and waiting for the program it started.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

// The bytes of the file at `path` without a trailing line feed into `text`;
// false, said on stderr in `program`'s name, when it cannot be opened.
inline bool ReadCommandFile(const char* program, const char* path, std::string& text) {
  std::FILE* in = std::fopen(path, "rb");
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s\n", program, path);
    return false;
  }
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
  std::fclose(in);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return true;
}

// Waits for the process started and gives its exit code (125 when there is
// none).
inline int ExitCodeOnceEnded(const PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
