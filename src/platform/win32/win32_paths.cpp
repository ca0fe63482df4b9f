// Paths as the Win32 layer gives them to the system, and the system calls on
// them: the wide functions alone.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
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

std::wstring Widen(const std::string& utf8) {
  std::u16string wide;
  if (!Utf8ToUtf16(utf8, wide)) return std::wstring();
  return std::wstring(wide.begin(), wide.end());
}

std::string Utf8Of(const std::wstring& wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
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

// The plain form is read by the system as a person would write it: trailing
// dots and blanks of the last component go ("t.ini." is "t.ini"), and so
// does one trailing dot of a folder; a device's name is the device ("aux.ini"
// is AUX).  A name that the system gave (a link's file, a folder made
// through "\\?\") can hold them all, and only the "\\?\" form reaches it.
// So a path keeps its plain form only where the system reads that form back
// as the same path.
SysPath InSystemForm(const std::wstring& path) {
  SysPath result;
  const std::wstring plain = ShortForm(path);
  DWORD error = 0;
  const bool exact = plain.size() < kPlainLimit && FullPathW(plain, error) == plain;
  result.utf16 = exact ? plain : LongForm(path);
  return result;
}

SysPath FromSystem(const std::wstring& path) { return InSystemForm(path); }

// Whether a path in the "\\?\" form names a file on a disk: after the
// prefix, a drive ("C:"), "UNC\" or a volume ("Volume{...}").  Any other
// name there is an object of the system's device namespace, reached
// without its being seen as one ("\\?\pipe\x" is a named pipe,
// "\\?\COM1" a serial port).
namespace {
bool NamesDiskFile(const std::wstring& full) {
  const std::wstring rest = full.substr(4);
  auto starts_caseless = [&](const wchar_t* start) {
    const std::size_t length = std::wcslen(start);
    if (rest.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (std::towupper(rest[i]) != std::towupper(start[i])) return false;
    }
    return true;
  };
  const bool drive = rest.size() >= 2 && rest[1] == L':' &&
                     ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z'));
  return drive || starts_caseless(L"UNC\\") || starts_caseless(L"Volume{");
}

// Whether a full path names a stream of a file: a ':' anywhere but after
// its drive letter ("C:\dir\t.ini:s", NTFS's alternate data streams).
// Such a name is no file of its own: the lock file's name beside it would
// be another stream of the same file, which opening makes when it is
// missing, and whose DACL, times and attributes, set through its handle,
// are that file's own.
bool NamesStream(const std::wstring& full) {
  std::size_t from = StartsWith(full, L"\\\\?\\") ? 4 : 0;
  if (full.size() > from + 1 && full[from + 1] == L':') from += 2;
  return full.find(L':', from) != std::wstring::npos;
}
}  // namespace

Native NativeOf(const std::string& core_path) {
  Native native;
  if (core_path.empty()) {
    native.status = Status::kMissing;  // names no file at all
    native.error = "empty path";
    return native;
  }
  std::wstring wide = Widen(core_path);
  if (wide.empty()) {
    native.status = Status::kFailed;
    native.error = "the path is not UTF-8";
    return native;
  }
  // A path in the "\\?\" form is full already and reaches the file it
  // spells, trailing dots and blanks included, as every program's CreateFileW
  // takes it; GetFullPathName would drop them, and name another file.
  DWORD error = 0;
  std::wstring full = StartsWith(wide, L"\\\\?\\") ? wide : FullPathW(wide, error);
  if (full.empty()) {
    native.status = Status::kFailed;
    native.error = SystemText(error);
    return native;
  }
  native.device = StartsWith(full, L"\\\\.\\") || (StartsWith(full, L"\\\\?\\") && !NamesDiskFile(full));
  if (!native.device && NamesStream(full)) {
    native.status = Status::kNotRegular;
    native.error = "a stream of a file, not a file";
    return native;
  }
  native.path = native.device ? SysPath{full} : InSystemForm(full);
  return native;
}

// `directory` joined with a bare `name`; a long result takes the "\\?\" form.
SysPath Join(const SysPath& directory, const std::string& name) {
  SysPath joined;
  joined.utf16 = directory.utf16;
  if (joined.utf16.empty() || joined.utf16.back() != L'\\') joined.utf16 += L'\\';
  joined.utf16 += Widen(name);
  return InSystemForm(joined.utf16);
}

std::size_t LastBackslash(const std::wstring& path) { return path.rfind(L'\\'); }

// Everything before the last backslash of a full path ("C:\a\b" gives
// "C:\a", "C:\b" gives "C:\"), in the same form.
SysPath ParentOf(const SysPath& path) {
  SysPath parent = path;
  std::size_t cut = LastBackslash(path.utf16);
  if (cut == std::wstring::npos) return parent;
  parent.utf16.resize(cut);
  if (!parent.utf16.empty() && parent.utf16.back() == L':') parent.utf16 += L'\\';
  // A folder's name that its file's path holds as written can be one that
  // the plain form reads otherwise once it is last ("dir " is "dir").
  return InSystemForm(parent.utf16);
}

// The last component of a full path.
std::wstring LeafOf(const SysPath& path) {
  std::size_t cut = LastBackslash(path.utf16);
  return cut == std::wstring::npos ? path.utf16 : path.utf16.substr(cut + 1);
}

std::wstring WideOf(const SysPath& path) { return path.utf16; }

// ---- The system calls, on either form ------------------------------------------

HANDLE CreateFileAt(const SysPath& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return CreateFileW(path.utf16.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

DWORD AttributesAt(const SysPath& path) { return GetFileAttributesW(path.utf16.c_str()); }

bool SetAttributesAt(const SysPath& path, DWORD attributes) {
  return SetFileAttributesW(path.utf16.c_str(), attributes) != 0;
}

bool CreateDirectoryAt(const SysPath& path) { return CreateDirectoryW(path.utf16.c_str(), nullptr) != 0; }

bool DeleteFileAt(const SysPath& path) { return DeleteFileW(path.utf16.c_str()) != 0; }

// One form for both paths: plain only when both are short.
bool MoveFileAt(const SysPath& from, const SysPath& to, DWORD flags) {
  if (!StartsWith(from.utf16, L"\\\\?\\") && !StartsWith(to.utf16, L"\\\\?\\")) {
    return MoveFileExW(from.utf16.c_str(), to.utf16.c_str(), flags) != 0;
  }
  return MoveFileExW(LongForm(from.utf16).c_str(), LongForm(to.utf16).c_str(), flags) != 0;
}

bool RemoveDirectoryAt(const SysPath& path) { return RemoveDirectoryW(path.utf16.c_str()) != 0; }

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

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

bool LeadsTo(const SysPath& path, HANDLE file) {
  HANDLE there = CreateFileAt(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (there == INVALID_HANDLE_VALUE) return false;
  const bool same = SameFile(there, file);
  CloseHandle(there);
  return same;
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
  module.utf16 = LongForm(path);
  HANDLE handle = CreateFileAt(module, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
  if (handle == INVALID_HANDLE_VALUE) return path;
  std::wstring resolved = FinalPathOf(handle);
  // A resolved name that leads to another file (Wine gives one without its
  // trailing dots and blanks) would put the catalogue of another folder in
  // place of this one's: the name that started the program is kept.
  if (!resolved.empty() && !LeadsTo(FromSystem(resolved), handle)) resolved.clear();
  CloseHandle(handle);
  return resolved.empty() ? path : resolved;
}

}  // namespace zevrin::platform::win32
