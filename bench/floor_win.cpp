// The floor of a whole small run of Zevrin.exe, for timing under Wine or
// Windows: the Win32 file calls a run makes and nothing else.
//
//   floor_win SOURCE TARGET CATALOGUE SELECTION [--window]
//
// It reads the catalogue and the selection list, opens the target's folder,
// creates a lock file there and locks it, reads the source and the target,
// writes both into a new file beside the target, flushes it, moves it over
// the target, flushes the folder and removes the lock file.  With
// --window it also creates a hidden top-level window and destroys it, as
// a run creates its progress window hidden, so that the difference tells
// what the window costs.  Paths are Windows paths (Z:\... under Wine).
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kBlock = 256 * 1024;

bool CopyFileInto(const wchar_t* path, HANDLE out, std::vector<char>& block) {
  HANDLE in = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, block.data(), kBlock, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (out != INVALID_HANDLE_VALUE && (!WriteFile(out, block.data(), got, &written, nullptr) || written != got)) {
      ok = false;
      break;
    }
  }
  CloseHandle(in);
  return ok;
}

bool HiddenWindow() {
  HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 200, 60, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window) return false;
  return DestroyWindow(window) != 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 5) return 2;
  const bool window = argc > 5 && std::wstring(argv[5]) == L"--window";
  if (window && !HiddenWindow()) return 3;
  std::vector<char> block(kBlock);
  bool ok = CopyFileInto(argv[3], INVALID_HANDLE_VALUE, block) && CopyFileInto(argv[4], INVALID_HANDLE_VALUE, block);
  const std::wstring target(argv[2]);
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : target.substr(0, slash + 1);
  HANDLE dir = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ok = ok && dir != INVALID_HANDLE_VALUE;
  const std::wstring lock_path = target + L".floor-lock";
  HANDLE lock = ok ? CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
  OVERLAPPED whole = {};
  ok = ok && lock != INVALID_HANDLE_VALUE &&
       LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
  const std::wstring work_path = target + L".floor-work";
  HANDLE out = ok ? CreateFileW(work_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)
                  : INVALID_HANDLE_VALUE;
  ok = ok && out != INVALID_HANDLE_VALUE && CopyFileInto(argv[1], out, block) && CopyFileInto(argv[2], out, block);
  ok = ok && FlushFileBuffers(out);
  if (out != INVALID_HANDLE_VALUE) ok = CloseHandle(out) && ok;
  ok = ok && MoveFileExW(work_path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  ok = ok && FlushFileBuffers(dir);
  if (lock != INVALID_HANDLE_VALUE) {
    UnlockFileEx(lock, 0, 1, 0, &whole);
    CloseHandle(lock);
  }
  ok = ok && DeleteFileW(lock_path.c_str());
  if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
  LocalFree(argv);
  return ok ? 0 : 1;
}
