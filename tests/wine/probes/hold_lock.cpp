// hold_lock.exe TARGET READY RELEASE [abandon]: takes the lock that
// Zevrin.exe runs take before they replace TARGET, writes READY once it
// holds it, and keeps it until RELEASE exists (at most two minutes).  With
// "abandon" it then ends without releasing the lock, as a run that dies
// would.  Exits 2 when the lock cannot be made.
//
// The lock is the named mutex "Global\Zevrin.<hash>", where <hash> is the
// 64-bit FNV-1a hash, in 16 upper-case hex digits, of the UTF-16 bytes
// (little-endian) of the target's final path in upper case, without a
// "\\?\" prefix: the path with links resolved when the file exists, else
// the resolved folder and the file's name.  Written here from that
// description, so that a change of the name breaks this probe's tests.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using FinalPathFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

std::wstring FinalPath(HANDLE handle) {
  auto final_path = reinterpret_cast<FinalPathFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
  if (!final_path) return L"";
  wchar_t buffer[32768];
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
  std::size_t cut = full.rfind(L'\\');
  std::wstring folder = full.substr(0, cut);
  if (!folder.empty() && folder.back() == L':') folder += L'\\';
  HANDLE directory = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return full;
  std::wstring path = FinalPath(directory);
  CloseHandle(directory);
  if (path.empty()) return full;
  if (path.back() != L'\\') path += L'\\';
  return path + full.substr(cut + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: hold_lock.exe TARGET READY RELEASE [abandon]\n");
    return 125;
  }
  wchar_t target[32768];
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, target, 32768);
  wchar_t full[32768];
  if (!GetFullPathNameW(target, 32768, full, nullptr)) return 2;
  std::wstring key = Resolved(full);
  if (key.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    key = L"\\\\" + key.substr(8);
  } else if (key.compare(0, 4, L"\\\\?\\") == 0) {
    key = key.substr(4);
  }
  CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  unsigned long long hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    for (unsigned byte : {static_cast<unsigned>(c) & 0xFFu, (static_cast<unsigned>(c) >> 8) & 0xFFu}) {
      hash ^= byte;
      hash *= 1099511628211ull;
    }
  }
  std::wstring name = L"Global\\Zevrin.";
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789ABCDEF"[(hash >> shift) & 0xF];
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return 2;
  WaitForSingleObject(mutex, INFINITE);
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; waited < 120000; waited += 20) {
    if (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  if (argc == 5) ExitProcess(0);  // the mutex is left abandoned
  ReleaseMutex(mutex);
  return 0;
}
