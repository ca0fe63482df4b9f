// squat.exe TARGET READY RELEASE: does to TARGET's lock what any user who
// may only read the target's folder could, and keeps it up until RELEASE
// exists (at most ten minutes); writes READY once it has done all it could.
//
// - Creates and holds the named mutexes "Global\Zevrin.<hash>" and
//   "Local\Zevrin.<hash>" that Zevrin.exe once locked with (<hash>: the
//   64-bit FNV-1a hash, 16 upper-case hex digits, of the UTF-16 bytes of
//   the target's full path in upper case): any user may create a mutex of
//   any name first.
// - Opens the target's folder for listing, sharing nothing.
// - Whenever a lock file "<TARGET>.zevrin-lock" appears, opens it for what
//   needs no sharing and which the folder's list right grants to anyone
//   (its attributes, its security descriptor), and keeps every such handle;
//   it also tries to open it for reading, which must fail, and counts in
//   READY's line how often that open got through.
//
// Under Wine every process is the same user, so the probe can do more than
// a reader could (write in the folder); it does only what a reader can.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring MutexName(const wchar_t* name_space, std::wstring key) {
  CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  unsigned long long hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    for (unsigned byte : {static_cast<unsigned>(c) & 0xFFu, (static_cast<unsigned>(c) >> 8) & 0xFFu}) {
      hash ^= byte;
      hash *= 1099511628211ull;
    }
  }
  std::wstring name = std::wstring(name_space) + L"Zevrin.";
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789ABCDEF"[(hash >> shift) & 0xF];
  return name;
}

void Report(const char* path, int mutexes, bool folder, int seen, int read_opens) {
  if (FILE* out = std::fopen(path, "wb")) {
    std::fprintf(out, "mutexes %d folder %d lock-files-held %d read-opens %d\n", mutexes, folder ? 1 : 0, seen,
                 read_opens);
    std::fclose(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: squat.exe TARGET READY RELEASE\n");
    return 125;
  }
  static wchar_t target[32768];
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, target, 32768);
  static wchar_t full[32768];
  if (!GetFullPathNameW(target, 32768, full, nullptr)) return 2;
  const std::wstring path = full;

  int mutexes = 0;
  for (const wchar_t* name_space : {L"Global\\", L"Local\\"}) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, MutexName(name_space, path).c_str());
    if (mutex) ++mutexes;
  }
  const std::wstring folder = path.substr(0, path.rfind(L'\\'));
  HANDLE listing = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const std::wstring lock = path + L".zevrin-lock";
  std::vector<HANDLE> held;
  int read_opens = 0;
  Report(argv[2], mutexes, listing != INVALID_HANDLE_VALUE, 0, 0);
  for (int waited = 0; waited < 600000; waited += 5) {
    if (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    HANDLE reader = CreateFileW(lock.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (reader != INVALID_HANDLE_VALUE) {
      ++read_opens;
      CloseHandle(reader);
    }
    HANDLE attributes = CreateFileW(lock.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, 7, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (attributes != INVALID_HANDLE_VALUE) {
      held.push_back(attributes);
      Report(argv[2], mutexes, listing != INVALID_HANDLE_VALUE, static_cast<int>(held.size()), read_opens);
    }
    Sleep(5);
  }
  Report(argv[2], mutexes, listing != INVALID_HANDLE_VALUE, static_cast<int>(held.size()), read_opens);
  return 0;
}
