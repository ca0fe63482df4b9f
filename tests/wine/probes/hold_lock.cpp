// hold_lock.exe TARGET READY RELEASE [abandon | handover MS]: takes the lock
// that Zevrin.exe runs take before they replace TARGET, writes READY once it
// holds it, and keeps it until RELEASE exists (at most ten minutes).  With
// "abandon" it then ends without releasing the lock, as a run that dies
// would.  With "handover MS" it passes the lock on every MS milliseconds as
// those who wait see it pass in a queue of runs, without the lock ever being
// free (which would let a waiter in): it sets the lock file's last write
// time afresh, as each new holder does.
// Exits 2 when the lock cannot be taken.
//
// The lock is the file "<final path>.zevrin-lock", where the final path is
// TARGET's with links resolved when the file exists, else its deepest
// existing folder resolved and the rest of the path as written; it is held
// open for reading and writing, sharing deletion only, and is deleted on
// close.  Written here from that description, so that a change of the lock
// breaks this probe's tests.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using FinalPathFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

std::wstring FinalPath(HANDLE handle) {
  auto final_path = reinterpret_cast<FinalPathFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
  if (!final_path) return L"";
  static wchar_t buffer[32768];
  DWORD length = final_path(handle, buffer, 32768, 0);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : L"";
}

std::wstring Resolved(const std::wstring& full) {
  HANDLE file = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    std::wstring path = FinalPath(file);
    CloseHandle(file);
    return path.empty() ? full : path;
  }
  std::wstring rest;
  std::wstring folder = full;
  for (;;) {
    std::size_t cut = folder.rfind(L'\\');
    if (cut == std::wstring::npos) return full;
    rest = folder.substr(cut) + rest;
    folder.resize(cut);
    if (!folder.empty() && folder.back() == L':') folder += L'\\';
    HANDLE directory = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory != INVALID_HANDLE_VALUE) {
      std::wstring path = FinalPath(directory);
      CloseHandle(directory);
      if (path.empty()) return full;
      if (path.back() == L'\\') path.pop_back();
      return path + rest;
    }
    if (folder.size() <= 3) return full;
  }
}

HANDLE OpenLock(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                     OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool abandon = argc == 5 && std::string(argv[4]) == "abandon";
  const bool handover = argc == 6 && std::string(argv[4]) == "handover";
  if (argc != 4 && !abandon && !handover) {
    std::fprintf(stderr, "usage: hold_lock.exe TARGET READY RELEASE [abandon | handover MS]\n");
    return 125;
  }
  static wchar_t target[32768];
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, target, 32768);
  static wchar_t full[32768];
  if (!GetFullPathNameW(target, 32768, full, nullptr)) return 2;
  const std::wstring lock = Resolved(full) + L".zevrin-lock";
  HANDLE held = INVALID_HANDLE_VALUE;
  for (int waited = 0; (held = OpenLock(lock)) == INVALID_HANDLE_VALUE; waited += 20) {
    if (waited > 600000) return 2;
    Sleep(20);
  }
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  const DWORD every = handover ? static_cast<DWORD>(std::atoi(argv[5])) : 0;
  DWORD since = GetTickCount();
  for (int waited = 0; waited < 600000; waited += 20) {
    if (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
    if (handover && GetTickCount() - since >= every) {
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      SetFileTime(held, &now, nullptr, &now);
      since = GetTickCount();
    }
  }
  if (abandon) ExitProcess(0);  // the system closes the lock file
  CloseHandle(held);
  return 0;
}
