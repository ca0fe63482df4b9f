// log_lock.exe append LOG TAG READY STOP COUNT
// log_lock.exe hold LOG READY RELEASE
//
// Takes the lock that Zevrin.exe runs take on a log they append to, as
// docs/log.md describes it: LockFileEx, exclusive, on the one byte at offset
// 2^62, through a handle with read and append access.  Written here from
// that description, so that a change of the lock breaks this probe's tests.
//
// append: stands for runs that append at once, one after the other.  It
// appends the lines "TAG n" (n from 1, ended by CR LF) to LOG, each under
// the lock and in two writes (the text, then its end), so that a write by
// anyone who does not take the lock may land inside a line; writes READY
// after its first line, stops once STOP exists (at most a minute) and
// writes its count of lines to COUNT.
//
// hold: takes the lock, writes READY and keeps the lock until RELEASE exists
// (at most ten minutes), as someone who holds it forever.
//
// Exits 2 when LOG does not open or a lock or write fails.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Lock(HANDLE log, bool take) {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x40000000;
  return take ? LockFileEx(log, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0 : UnlockFileEx(log, 0, 1, 0, &at) != 0;
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void Touch(const char* path, const std::string& text) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  if (!text.empty()) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool Append(HANDLE log, const std::string& text) {
  DWORD written = 0;
  return WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const bool append = argc == 7 && std::strcmp(argv[1], "append") == 0;
  const bool hold = argc == 5 && std::strcmp(argv[1], "hold") == 0;
  if (!append && !hold) {
    std::fprintf(stderr, "usage: log_lock.exe append LOG TAG READY STOP COUNT | hold LOG READY RELEASE\n");
    return 125;
  }
  HANDLE log = CreateFileA(argv[2], FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "log_lock.exe: cannot open %s (%lu)\n", argv[2], GetLastError());
    return 2;
  }
  if (hold) {
    if (!Lock(log, true)) return 2;
    Touch(argv[3], "");
    for (int waited = 0; waited < 600000 && !Exists(argv[4]); waited += 20) Sleep(20);
    Lock(log, false);
    CloseHandle(log);
    return 0;
  }
  const std::string tag = argv[3];
  long count = 0;
  const DWORD since = GetTickCount();
  while (!Exists(argv[5]) && GetTickCount() - since < 60000) {
    if (!Lock(log, true)) return 2;
    // Two writes per line: the line's text, then its end.
    const std::string line = tag + " " + std::to_string(count + 1);
    const bool written = Append(log, line) && Append(log, "\r\n");
    Lock(log, false);
    if (!written) return 2;
    if (++count == 1) Touch(argv[4], "");
  }
  CloseHandle(log);
  Touch(argv[6], std::to_string(count));
  return 0;
}
