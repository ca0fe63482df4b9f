// hold_work.exe FOLDER READY RELEASE [VANISH]: waits (at most two minutes)
// for a work file, a five-digit name, to appear in FOLDER, opens it for
// reading sharing reading and writing but not deletion, as a virus scanner
// that looks at every new file does, writes READY once it holds it, and
// keeps it open until RELEASE exists.  With VANISH, the file of that path
// is deleted once the work file is held: someone else removes the old
// target while the run replaces it.  Exits 2 when no work file was seen.
// READY.watching is written once it looks at FOLDER, so that a run started
// after it cannot make and rename its work file before it looks.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool IsWorkName(const char* name) {
  int digits = 0;
  for (; name[digits]; ++digits) {
    if (name[digits] < '0' || name[digits] > '9') return false;
  }
  return digits == 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: hold_work.exe FOLDER READY RELEASE [VANISH]\n");
    return 125;
  }
  const std::string folder = argv[1];
  CloseHandle(CreateFileA((std::string(argv[2]) + ".watching").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                          nullptr));
  HANDLE held = INVALID_HANDLE_VALUE;
  for (int waited = 0; held == INVALID_HANDLE_VALUE && waited < 120000; ++waited) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\?????").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (!IsWorkName(found.cFileName)) continue;
        held = CreateFileA((folder + "\\" + found.cFileName).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      } while (held == INVALID_HANDLE_VALUE && FindNextFileA(search, &found));
      FindClose(search);
    }
    if (held == INVALID_HANDLE_VALUE) Sleep(1);
  }
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_work.exe: no work file appeared in %s\n", argv[1]);
    return 2;
  }
  if (argc == 5 && !DeleteFileA(argv[4])) {
    std::fprintf(stderr, "hold_work.exe: cannot delete %s (%lu)\n", argv[4], GetLastError());
  }
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; waited < 120000; waited += 20) {
    if (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  CloseHandle(held);
  return 0;
}
