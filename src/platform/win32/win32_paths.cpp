// Paths as the Win32 layer gives them to the system, and the system calls on
// either form.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {

// The system's own words for `error`, with its number, for Opened::error.
std::string SystemText(DWORD error) {
  char* message = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
  std::string text = length ? std::string(message, length) : std::string("unknown error");
  if (message) LocalFree(message);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  char number[24];
  std::snprintf(number, sizeof number, " (error %lu)", static_cast<unsigned long>(error));
  return text + number;
}

bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Another process holds the file in a way that stops us for now.
bool IsSharingDenial(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// ---- Paths as the system takes them -------------------------------------------

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The text in the active code page, or false when some character has no
// exact counterpart there.
bool Narrow(const std::wstring& wide, std::string& text) {
  text.clear();
  if (wide.empty()) return true;
  BOOL lossy = FALSE;
  int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                   static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return false;
  text.assign(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      text.data(), length, nullptr, &lossy);
  return !lossy;
}

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, std::wcslen(start), start) == 0;
}

// The "\\?\" form of a full UTF-16 path ("\\server\share" becomes
// "\\?\UNC\server\share"); a path already in the system's own namespaces
// stays as it is.
std::wstring LongForm(const std::wstring& full) {
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The path without its "\\?\" prefix, as a person would write it.
std::wstring ShortForm(const std::wstring& path) {
  if (StartsWith(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (StartsWith(path, L"\\\\?\\")) return path.substr(4);
  return path;
}

// A path that the system gave (GetFinalPathNameByHandleW, GetModuleFileNameW)
// as a SysPath: ANSI when it is short and the code page holds every one of
// its characters, otherwise wide.
SysPath FromSystem(const std::wstring& path) {
  SysPath result;
  std::wstring plain = ShortForm(path);
  if (plain.size() < kAnsiLimit && Narrow(plain, result.ansi)) return result;
  result.wide = true;
  result.utf16 = LongForm(path);
  return result;
}

std::wstring FullPathW(const std::wstring& path, DWORD& error) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      error = GetLastError();
      return std::wstring();
    }
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // too small: `length` is the size needed
  }
}

Native NativeOf(const std::string& core_path) {
  Native native;
  if (core_path.empty()) {
    native.status = Status::kMissing;  // names no file at all
    native.error = "empty path";
    return native;
  }
  if (core_path.size() < kAnsiLimit) {
    std::string full(MAX_PATH, '\0');
    for (;;) {
      DWORD length = GetFullPathNameA(core_path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (length == 0) {
        native.status = Status::kFailed;
        native.error = SystemText(GetLastError());
        return native;
      }
      if (length < full.size()) {
        full.resize(length);
        break;
      }
      full.resize(length);
    }
    native.device = full.compare(0, 4, "\\\\.\\") == 0;
    if (full.size() < kAnsiLimit) {
      native.path.ansi = full;
      return native;
    }
    // A relative path whose full form is long.
  }
  std::wstring wide = Widen(core_path);
  if (wide.empty()) {
    native.status = Status::kFailed;
    native.error = "the path is not text of the active code page";
    return native;
  }
  DWORD error = 0;
  std::wstring full = FullPathW(wide, error);
  if (full.empty()) {
    native.status = Status::kFailed;
    native.error = SystemText(error);
    return native;
  }
  native.device = StartsWith(full, L"\\\\.\\");
  native.path.wide = true;
  native.path.utf16 = LongForm(full);
  return native;
}

// The position of the last backslash of an ANSI path that is a character
// of its own, or npos.  Under a double-byte code page the trail byte of a
// character may be 0x5C ("\x95\x5C" is 表 in code page 932), so the path is
// walked from its start, a lead byte and its trail byte at a time.
std::size_t LastSeparator(const std::string& path) {
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (IsDBCSLeadByte(static_cast<BYTE>(path[i])) && i + 1 < path.size()) {
      ++i;
    } else if (path[i] == '\\') {
      last = i;
    }
  }
  return last;
}

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && LastSeparator(path) == path.size() - 1;
}

// `directory` joined with a bare `name`; long results go wide.
SysPath Join(const SysPath& directory, const std::string& name) {
  SysPath joined;
  if (!directory.wide) {
    std::string path = directory.ansi;
    if (!EndsWithSeparator(path)) path += '\\';
    path += name;
    if (path.size() < kAnsiLimit) {
      joined.ansi = path;
      return joined;
    }
    joined.wide = true;
    joined.utf16 = LongForm(Widen(path));
    return joined;
  }
  joined.wide = true;
  joined.utf16 = directory.utf16;
  if (joined.utf16.empty() || joined.utf16.back() != L'\\') joined.utf16 += L'\\';
  joined.utf16 += Widen(name);
  return joined;
}

// Everything before the last backslash of a full path ("C:\a\b" gives
// "C:\a", "C:\b" gives "C:\"), in the same form.
SysPath ParentOf(const SysPath& path) {
  SysPath parent = path;
  if (!path.wide) {
    std::size_t cut = LastSeparator(path.ansi);
    if (cut == std::string::npos) return parent;
    parent.ansi.resize(cut);
    if (!parent.ansi.empty() && parent.ansi.back() == ':') parent.ansi += '\\';
    return parent;
  }
  std::size_t cut = path.utf16.rfind(L'\\');
  if (cut == std::wstring::npos) return parent;
  parent.utf16.resize(cut);
  if (!parent.utf16.empty() && parent.utf16.back() == L':') parent.utf16 += L'\\';
  return parent;
}

// The last component of a full path, wide.
std::wstring LeafOf(const SysPath& path) {
  std::wstring wide = path.wide ? path.utf16 : Widen(path.ansi);
  std::size_t cut = wide.rfind(L'\\');
  return cut == std::wstring::npos ? wide : wide.substr(cut + 1);
}

// The path in UTF-16, whichever form it is held in.
std::wstring WideOf(const SysPath& path) { return path.wide ? path.utf16 : Widen(path.ansi); }

// ---- The system calls, on either form ------------------------------------------

HANDLE CreateFileAt(const SysPath& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return path.wide ? CreateFileW(path.utf16.c_str(), access, share, nullptr, disposition, flags, nullptr)
                   : CreateFileA(path.ansi.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

DWORD AttributesAt(const SysPath& path) {
  return path.wide ? GetFileAttributesW(path.utf16.c_str()) : GetFileAttributesA(path.ansi.c_str());
}

bool SetAttributesAt(const SysPath& path, DWORD attributes) {
  return (path.wide ? SetFileAttributesW(path.utf16.c_str(), attributes)
                    : SetFileAttributesA(path.ansi.c_str(), attributes)) != 0;
}

bool CreateDirectoryAt(const SysPath& path) {
  return (path.wide ? CreateDirectoryW(path.utf16.c_str(), nullptr)
                    : CreateDirectoryA(path.ansi.c_str(), nullptr)) != 0;
}

bool DeleteFileAt(const SysPath& path) {
  return (path.wide ? DeleteFileW(path.utf16.c_str()) : DeleteFileA(path.ansi.c_str())) != 0;
}

// One form for both paths: the ANSI functions only when both are short.
bool MoveFileAt(const SysPath& from, const SysPath& to, DWORD flags) {
  if (!from.wide && !to.wide) return MoveFileExA(from.ansi.c_str(), to.ansi.c_str(), flags) != 0;
  return MoveFileExW(LongForm(WideOf(from)).c_str(), LongForm(WideOf(to)).c_str(), flags) != 0;
}

bool RemoveDirectoryAt(const SysPath& path) {
  return (path.wide ? RemoveDirectoryW(path.utf16.c_str()) : RemoveDirectoryA(path.ansi.c_str())) != 0;
}

// Windows offers no more than this for a folder, and not on every file
// system (FAT has none; NTFS logs the change in its journal, which the
// write-through rename of the target flushes at the latest); a refusal
// changes nothing.
void FlushDirectory(const SysPath& directory) {
  HANDLE handle = CreateFileAt(directory, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(handle);
  CloseHandle(handle);
}

bool CreateMissingDirectories(const SysPath& directory, std::vector<SysPath>* made) {
  auto created = [&](const SysPath& folder) {
    FlushDirectory(ParentOf(folder));
    if (made) made->push_back(folder);
  };
  // Up to the deepest folder that exists, then down again, making each: a
  // loop, so that no depth of folders can exhaust the stack.
  std::vector<SysPath> missing;  // deepest first
  SysPath at = directory;
  for (;;) {
    if (CreateDirectoryAt(at)) {
      created(at);
      break;
    }
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) break;
    if (error != ERROR_PATH_NOT_FOUND) return false;
    SysPath parent = ParentOf(at);
    if (WideOf(parent) == WideOf(at)) return false;  // a root that does not exist
    missing.push_back(at);
    at = parent;
  }
  while (!missing.empty()) {
    at = missing.back();
    missing.pop_back();
    if (CreateDirectoryAt(at)) {
      created(at);
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {  // another run may have made it
      return false;
    }
  }
  return true;
}

// GetFinalPathNameByHandleW came with Windows Vista; looked up at run time so
// that the program still starts on Windows XP, where links then go
// unresolved.
using FinalPathFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

FinalPathFunction FinalPathByHandle() {
  static const FinalPathFunction function = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<FinalPathFunction>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "GetFinalPathNameByHandleW")))
                  : nullptr;
  }();
  return function;
}

// The path of the file behind `handle` with every link resolved, in the
// "\\?\" form the system gives; empty when the system cannot tell.
std::wstring FinalPathOf(HANDLE handle) {
  FinalPathFunction final_path = FinalPathByHandle();
  if (!final_path) return std::wstring();
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = final_path(handle, path.data(), static_cast<DWORD>(path.size()),
                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

// The running executable's path in UTF-16, read whole however long it is,
// and with links resolved where the system can.
std::wstring ProgramFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return std::wstring();  // beyond any path Windows allows
    path.resize(path.size() * 2);
  }
  // The module's name may be a link; the catalogue lies beside its file.
  SysPath module;
  module.wide = true;
  module.utf16 = LongForm(path);
  HANDLE handle = CreateFileAt(module, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
  if (handle == INVALID_HANDLE_VALUE) return path;
  std::wstring resolved = FinalPathOf(handle);
  CloseHandle(handle);
  return resolved.empty() ? path : resolved;
}

}  // namespace zevrin::platform::win32
