// hold.exe FILE SHARE READY RELEASE: opens FILE for reading with the sharing
// SHARE ("none", "read", "read-write" or "all"), writes READY once it holds
// the file, and keeps it open until RELEASE exists (at most two minutes).
// It stands for another program (a virus scanner, an editor, a second
// installer) that holds a file while Zevrin runs.  Exits 2 when FILE does
// not open.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hold.exe FILE none|read|read-write|all READY RELEASE\n");
    return 125;
  }
  DWORD share = 0;
  if (std::strcmp(argv[2], "read") == 0) share = FILE_SHARE_READ;
  if (std::strcmp(argv[2], "read-write") == 0) share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (std::strcmp(argv[2], "all") == 0) share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold.exe: cannot open %s (%lu)\n", argv[1], GetLastError());
    return 2;
  }
  HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; waited < 120000; waited += 20) {
    if (GetFileAttributesA(argv[4]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  CloseHandle(held);
  return 0;
}
