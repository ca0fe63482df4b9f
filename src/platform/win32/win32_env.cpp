// The Win32 implementation of Env, on KERNEL32 alone.
//
// Paths arrive as the core holds them: Windows paths in the active (ANSI)
// code page.  Each is first made full with GetFullPathName, which also tells
// a device name (COM1, NUL, CON, "dir\LPT1.txt") from a file: the system
// turns those into "\\.\NAME", and such a path is refused before anything
// opens it, since opening a serial port can hang a read for ever.  A full
// path shorter than kAnsiLimit goes to the ANSI functions as before; a
// longer one is converted to UTF-16 and handed to the wide functions in its
// "\\?\" form, which is the only form in which Windows reaches it.
//
// Paths that the system returns (a resolved link, the program's own file)
// stay in the system's UTF-16 form and are only ever cut at their last
// backslash, never parsed by the core's path rules.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zevrin::platform {
namespace {

// Every file is opened so that others may read, write, rename or delete it
// while we hold it: the filter manager or a virus scanner may have it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open or a replacement that another process briefly prevents (a
// scanner, an indexer, the installer that has just copied the file) is tried
// again for about two seconds before it counts as failed.
constexpr int kAttempts = 40;
constexpr DWORD kRetryMilliseconds = 50;

// The longest full path that is given to the ANSI functions.  CreateDirectoryA
// stops at MAX_PATH - 12 characters, CreateFileA at MAX_PATH - 1; one limit
// for both keeps a directory and the files in it on the same side.
constexpr std::size_t kAnsiLimit = MAX_PATH - 12;

// Reads and writes go through a buffer of this size, so that a line reader
// asking for a few bytes at a time does not make a system call for each.
constexpr std::size_t kBufferSize = 64 * 1024;

// ReadFile and WriteFile take a DWORD count; larger requests are split.
constexpr std::size_t kMaxTransfer = 1u << 30;

// ---- System errors -----------------------------------------------------------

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

// A full path in the form that the system is given: ANSI when it is short,
// the "\\?\" form in UTF-16 otherwise.
struct SysPath {
  bool wide = false;
  std::string ansi;
  std::wstring utf16;
};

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

// The core's path made full by the system.  `device` is set when the system
// takes the name for a device rather than a file.
struct Native {
  SysPath path;
  bool device = false;
  Status status = Status::kOk;
  std::string error;
};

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

// `directory` joined with a bare `name`; long results go wide.
SysPath Join(const SysPath& directory, const std::string& name) {
  SysPath joined;
  if (!directory.wide) {
    std::string path = directory.ansi;
    if (path.empty() || path.back() != '\\') path += '\\';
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
    std::size_t cut = path.ansi.rfind('\\');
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

bool ReplaceFileAt(const SysPath& target, const SysPath& replacement) {
  // No backup name: the replacement then takes the old file's place in one
  // rename.  Merge errors (a stream or an ACL that cannot be carried over)
  // do not stop it; the contents are what the run must get in place.
  if (!target.wide && !replacement.wide) {
    return ReplaceFileA(target.ansi.c_str(), replacement.ansi.c_str(), nullptr,
                        REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  }
  return ReplaceFileW(LongForm(WideOf(target)).c_str(), LongForm(WideOf(replacement)).c_str(),
                      nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
}

// The directory and every missing folder above it.  Only ever given a full
// path made by the system, so its separators are backslashes.
bool CreateMissingDirectories(const SysPath& directory) {
  if (CreateDirectoryAt(directory)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return true;
  if (error != ERROR_PATH_NOT_FOUND) return false;
  SysPath parent = ParentOf(directory);
  if (WideOf(parent) == WideOf(directory)) return false;  // a root that does not exist
  return CreateMissingDirectories(parent) && CreateDirectoryAt(directory);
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

// ---- Files ---------------------------------------------------------------------

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override { Close(); }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  long Read(char* buffer, std::size_t size) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Closed(-1L);
    if (size == 0) return 0;
    if (read_pos_ == read_end_) {
      // A large request skips the buffer.
      if (size >= kBufferSize) return ReadDirect(buffer, size);
      if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
      long got = ReadDirect(buffer_.get(), kBufferSize);
      if (got <= 0) return got;
      read_pos_ = 0;
      read_end_ = static_cast<std::size_t>(got);
    }
    std::size_t count = read_end_ - read_pos_;
    if (count > size) count = size;
    std::memcpy(buffer, buffer_.get() + read_pos_, count);
    read_pos_ += count;
    return static_cast<long>(count);
  }

  bool Write(const char* data, std::size_t size) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Closed(false);
    if (write_used_ + size > kBufferSize) {
      if (!Flush()) return false;
      if (size >= kBufferSize) return WriteDirect(data, size);
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
    std::memcpy(buffer_.get() + write_used_, data, size);
    write_used_ += size;
    return true;
  }

  bool Flush() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Closed(false);
    if (write_used_ == 0) return true;
    std::size_t used = std::exchange(write_used_, 0);
    return WriteDirect(buffer_.get(), used);
  }

  bool Sync() override {
    if (!Flush()) return false;
    return Noted(FlushFileBuffers(handle_) != 0);
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Closed(false);
    bool flushed = Flush();
    bool closed = Noted(CloseHandle(handle_) != 0);
    handle_ = INVALID_HANDLE_VALUE;
    return flushed && closed;
  }

  bool Rewind() override {
    if (!Flush()) return false;
    LARGE_INTEGER zero{};
    if (!Noted(SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN) != 0)) return false;
    read_pos_ = read_end_ = 0;
    return true;
  }

  std::string ErrorText() const override { return error_; }

 private:
  long ReadDirect(char* buffer, std::size_t size) {
    if (size > kMaxTransfer) size = kMaxTransfer;
    DWORD got = 0;
    if (!Noted(ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr) != 0)) return -1;
    return static_cast<long>(got);
  }

  bool WriteDirect(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t chunk = size > kMaxTransfer ? kMaxTransfer : size;
      DWORD written = 0;
      if (!Noted(WriteFile(handle_, data, static_cast<DWORD>(chunk), &written, nullptr) != 0)) {
        return false;
      }
      if (written == 0) {
        error_ = "nothing was written";
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  // Keeps the system's words for a call that failed.
  bool Noted(bool ok) {
    if (!ok) error_ = SystemText(GetLastError());
    return ok;
  }
  template <typename Result>
  Result Closed(Result result) {
    error_ = "the file is closed";
    return result;
  }

  HANDLE handle_;
  std::unique_ptr<char[]> buffer_;  // one direction at a time: Rewind switches
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;
  std::size_t write_used_ = 0;
  std::string error_;
};

Opened Failure(Status status, std::string error) {
  Opened opened;
  opened.status = status;
  opened.error = std::move(error);
  return opened;
}

// What a failed CreateFile on `path` means, from `error`.
Opened FailedOpen(const SysPath& path, DWORD error) {
  if (IsNotFound(error)) return Failure(Status::kMissing, SystemText(error));
  // A directory does not open as a file; that is not a lack of permission.
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attributes = AttributesAt(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Failure(Status::kNotRegular, "a directory");
    }
  }
  return Failure(Status::kFailed, SystemText(error));
}

// Opens `path` with CreateFile, trying again while another process's
// sharing stops it, and accepts disk files only.  With `at_end`, writing
// starts after the bytes already there.
Opened OpenAt(const SysPath& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
              bool at_end = false) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; ++attempt) {
    handle = CreateFileAt(path, access, share, disposition, flags);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (attempt == kAttempts || !IsSharingDenial(error)) return FailedOpen(path, error);
    Sleep(kRetryMilliseconds);
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return Failure(Status::kNotRegular, "a device, not a file");
  }
  if (at_end) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) {
      DWORD error = GetLastError();
      CloseHandle(handle);
      return Failure(Status::kFailed, SystemText(error));
    }
  }
  Opened opened;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size)) opened.size = size.QuadPart;
  opened.file = std::make_unique<Win32File>(handle);
  opened.status = Status::kOk;
  return opened;
}

Opened OpenForMode(const SysPath& path, OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead:
      return OpenAt(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    case OpenMode::kWrite:
      return OpenAt(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    case OpenMode::kAppend:
      // Append access alone: every write lands at the end as it is made, so
      // that blocks written by processes at once never overwrite each other.
      return OpenAt(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, true);
  }
  return Failure(Status::kFailed, "unknown open mode");
}

// ---- What a path names -----------------------------------------------------------

// The file that a path names after links, as BeginReplacement and
// SetNormalAttributes need it.
struct Examined {
  Status status = Status::kFailed;
  std::string error;
  SysPath final_path;  // the file itself, links resolved where the system can
  bool exists = false;
};

Examined ExaminedFailure(Status status, std::string error) {
  Examined examined;
  examined.status = status;
  examined.error = std::move(error);
  return examined;
}

Examined Examine(const SysPath& full) {
  // Attribute access alone never meets another process's sharing.
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; ++attempt) {
    handle = CreateFileAt(full, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (!IsNotFound(error)) {
      Opened failed = FailedOpen(full, error);
      return ExaminedFailure(failed.status, failed.error);
    }
    if (AttributesAt(full) == INVALID_FILE_ATTRIBUTES) break;  // missing
    // Something stands at the name, yet nothing opened through it: a link
    // whose file is gone, or a file that another program (another run
    // among them, before we hold the lock) has just put in place.  Only the
    // first lasts; replacing it would put a plain file in the link's place.
    if (attempt == kAttempts) return ExaminedFailure(Status::kFailed, "a link whose file is missing");
    Sleep(kRetryMilliseconds);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    // Missing: the file will be made in the folder the path names, and that
    // folder, when it exists, is resolved like a file, so that runs through
    // different spellings of one folder agree on the file.
    Examined missing;
    missing.status = Status::kOk;
    missing.final_path = full;
    SysPath folder = ParentOf(full);
    HANDLE directory = CreateFileAt(folder, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS);
    if (directory != INVALID_HANDLE_VALUE) {
      std::wstring resolved = FinalPathOf(directory);
      CloseHandle(directory);
      if (!resolved.empty()) {
        if (resolved.back() != L'\\') resolved += L'\\';
        missing.final_path = FromSystem(resolved + LeafOf(full));
      }
    }
    return missing;
  }

  Examined examined;
  DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  bool have_info = GetFileInformationByHandle(handle, &info) != 0;
  std::wstring resolved = FinalPathOf(handle);
  CloseHandle(handle);
  if (type != FILE_TYPE_DISK) return ExaminedFailure(Status::kNotRegular, "a device, not a file");
  if (!have_info) return ExaminedFailure(Status::kFailed, SystemText(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return ExaminedFailure(Status::kNotRegular, "a directory");
  }
  if (!resolved.empty()) {
    examined.final_path = FromSystem(resolved);
  } else {
    // Without the final path a link cannot be followed to its file, and
    // replacing the link itself would turn it into a plain file.
    DWORD own = AttributesAt(full);
    if (own == INVALID_FILE_ATTRIBUTES || (own & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return ExaminedFailure(Status::kNotRegular, "a link that cannot be resolved");
    }
    examined.final_path = full;
  }
  examined.status = Status::kOk;
  examined.exists = true;
  return examined;
}

// ---- The run's lock ---------------------------------------------------------------

// The lock's identity: the final path in upper case without its "\\?\"
// prefix, so that every spelling of one file gives the same text.
std::wstring LockKey(const SysPath& final_path) {
  std::wstring key = ShortForm(WideOf(final_path));
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

// A mutex name holds at most MAX_PATH characters and no backslash after its
// namespace, so it carries a hash of the key (64-bit FNV-1a of its UTF-16).
std::wstring MutexName(const wchar_t* name_space, const std::wstring& key) {
  unsigned long long hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (static_cast<unsigned>(c) >> shift) & 0xFFu;
      hash *= 1099511628211ull;
    }
  }
  wchar_t digits[17];
  for (int i = 15; i >= 0; --i, hash >>= 4) digits[i] = L"0123456789ABCDEF"[hash & 0xF];
  digits[16] = L'\0';
  return std::wstring(name_space) + L"Zevrin." + digits;
}

// The keys of the locks that this process holds, with the thread holding
// each.  A Windows mutex lets its owning thread take it again, which would
// let a second replacement of the same file in that thread in.
class HeldLocks {
 public:
  HeldLocks() { InitializeCriticalSection(&guard_); }
  ~HeldLocks() { DeleteCriticalSection(&guard_); }

  bool Holds(DWORD thread, const std::wstring& key) {
    EnterCriticalSection(&guard_);
    bool held = false;
    for (const auto& entry : held_) held = held || (entry.first == thread && entry.second == key);
    LeaveCriticalSection(&guard_);
    return held;
  }
  void Add(DWORD thread, const std::wstring& key) {
    EnterCriticalSection(&guard_);
    held_.emplace_back(thread, key);
    LeaveCriticalSection(&guard_);
  }
  void Remove(DWORD thread, const std::wstring& key) {
    EnterCriticalSection(&guard_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == thread && it->second == key) {
        held_.erase(it);
        break;
      }
    }
    LeaveCriticalSection(&guard_);
  }

 private:
  CRITICAL_SECTION guard_;
  std::vector<std::pair<DWORD, std::wstring>> held_;
};

HeldLocks& Held() {
  static HeldLocks held;
  return held;
}

// A held lock on one key; released and closed on destruction.  Only the
// thread that took a mutex can release it; from any other (a thread that
// died holding it) the release fails and the mutex stays abandoned, which
// the next run counts as acquired.
class Lock {
 public:
  Lock() = default;
  Lock(HANDLE mutex, std::wstring key)
      : mutex_(mutex), key_(std::move(key)), thread_(GetCurrentThreadId()) {
    Held().Add(thread_, key_);
  }
  ~Lock() { Release(); }
  Lock(Lock&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), key_(std::move(other.key_)), thread_(other.thread_) {}
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      Release();
      mutex_ = std::exchange(other.mutex_, nullptr);
      key_ = std::move(other.key_);
      thread_ = other.thread_;
    }
    return *this;
  }
  const std::wstring& key() const { return key_; }

  void Release() {
    if (!mutex_) return;
    Held().Remove(thread_, key_);
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  HANDLE mutex_ = nullptr;
  std::wstring key_;
  DWORD thread_ = 0;
};

// Waits until `deadline` (GetTickCount) for the lock on `key`.
Status TakeLock(const std::wstring& key, DWORD deadline, Lock& lock, std::string& error) {
  // Global so that runs in other sessions (a service, another user's
  // installer) take turns too; Local where the global namespace is refused.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, MutexName(L"Global\\", key).c_str());
  if (!mutex) mutex = CreateMutexW(nullptr, FALSE, MutexName(L"Local\\", key).c_str());
  if (!mutex) {
    error = SystemText(GetLastError());
    return Status::kFailed;
  }
  auto remaining = [deadline] {
    LONG left = static_cast<LONG>(deadline - GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : DWORD{0};
  };
  if (Held().Holds(GetCurrentThreadId(), key)) {
    // Only this thread could release it, and it is waiting here.
    Sleep(remaining());
    CloseHandle(mutex);
    error = "this thread already replaces the file";
    return Status::kTimedOut;
  }
  DWORD waited = WaitForSingleObject(mutex, remaining());
  // An abandoned mutex belonged to a run that died; its replacement either
  // happened whole or not at all, so the file is sound.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    lock = Lock(mutex, key);
    return Status::kOk;
  }
  DWORD wait_error = GetLastError();
  CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) {
    error = "another run kept the file locked";
    return Status::kTimedOut;
  }
  error = SystemText(wait_error);
  return Status::kFailed;
}

// ---- The replacement ----------------------------------------------------------------

class Win32Replacement final : public Replacement {
 public:
  Win32Replacement(SysPath final_path, Lock lock)
      : final_(std::move(final_path)), folder_(ParentOf(final_)), lock_(std::move(lock)) {}

  ~Win32Replacement() override {
    for (Work& work : works_) {
      if (work.placed) continue;
      work.file.reset();
      DeleteFileAt(work.path);
    }
    // The members go after this body, the lock among them: no other run
    // gets in while a work file of this one is still there.
  }

  Opened OpenCurrent() override { return OpenForMode(final_, OpenMode::kRead); }

  File* CreateWork(const std::string& name) override {
    if (!IsBareName(name)) return nullptr;
    Work work;
    work.path = Join(folder_, name);
    // Written only through this handle; nobody else may write it meanwhile.
    Opened opened = CreateInFolder(work.path, GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
    if (!opened) return nullptr;
    work.file = std::move(opened.file);
    works_.push_back(std::move(work));
    return works_.back().file.get();
  }

  Opened CreateScratch(const std::string& name) override {
    if (!IsBareName(name)) return Failure(Status::kFailed, "not a bare file name");
    return CreateInFolder(Join(folder_, name), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  }

  // ReplaceFile carries the old file's security descriptor, streams and
  // short name over to the new one; its attributes the run has already
  // made normal.
  bool KeepProperties() override { return !works_.empty() && works_.back().file != nullptr; }

  bool PutInPlace() override {
    if (works_.empty() || !works_.back().file || works_.back().placed) return false;
    Work& work = works_.back();
    // ReplaceFile opens the work file itself; ours must be closed first.
    bool closed = work.file->Close();
    work.file.reset();
    if (!closed) return false;
    if (!Place(work.path)) return false;
    work.placed = true;
    return true;
  }

 private:
  struct Work {
    SysPath path;
    std::unique_ptr<File> file;
    bool placed = false;
  };

  static bool IsBareName(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/:") == std::string::npos;
  }

  // CREATE_NEW in the final file's folder, which is made first when it is
  // missing (a target whose folder does not exist yet).
  Opened CreateInFolder(const SysPath& path, DWORD access, DWORD share, DWORD flags) {
    Opened opened = OpenAt(path, access, share, CREATE_NEW, flags);
    if (opened || opened.status != Status::kMissing) return opened;
    if (!CreateMissingDirectories(folder_)) return opened;
    return OpenAt(path, access, share, CREATE_NEW, flags);
  }

  // The work file in place of the final file.  ReplaceFile for a file that
  // exists, so that it keeps its security; MoveFileEx where there is none
  // yet, where ReplaceFile itself has already removed it, or where it
  // refuses for a lasting reason of its own (a file system without its
  // support) while the old file is still whole.
  bool Place(const SysPath& work) {
    constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    for (int attempt = 1;; ++attempt) {
      DWORD error = 0;
      if (AttributesAt(final_) == INVALID_FILE_ATTRIBUTES && IsNotFound(GetLastError())) {
        if (MoveFileAt(work, final_, kMoveFlags)) return true;
        error = GetLastError();
      } else if (!DeletionShared()) {
        // Someone holds the old file without sharing its deletion, so
        // ReplaceFile cannot succeed now; Wine's would leave an empty
        // backup file behind on trying.
        error = ERROR_SHARING_VIOLATION;
      } else if (ReplaceFileAt(final_, work)) {
        return true;
      } else {
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
            error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
          // The old file is gone from its name (without a backup name that
          // is what these mean) and the work file is whole: finish by name.
          if (MoveFileAt(work, final_, kMoveFlags)) return true;
          error = GetLastError();
        } else if (!IsTransient(error)) {
          return MoveFileAt(work, final_, kMoveFlags);
        }
      }
      // What holds on past the retries (a holder that does not let go, a
      // read-only file) would refuse a rename as well.
      if (attempt == kAttempts || !IsTransient(error)) return false;
      Sleep(kRetryMilliseconds);
    }
  }

  bool DeletionShared() const {
    HANDLE probe = CreateFileAt(final_, DELETE, kShareAll, OPEN_EXISTING, 0);
    if (probe == INVALID_HANDLE_VALUE) return !IsSharingDenial(GetLastError());
    CloseHandle(probe);
    return true;
  }

  static bool IsTransient(DWORD error) {
    return IsSharingDenial(error) || error == ERROR_ACCESS_DENIED ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
  }

  SysPath final_;
  SysPath folder_;
  std::vector<Work> works_;
  Lock lock_;
};

// ---- The program's own file ---------------------------------------------------------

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

// ---- The environment -----------------------------------------------------------------

class Win32Env final : public Env {
 public:
  std::string ProgramPath() override {
    std::string path;
    if (!Narrow(ShortForm(ProgramFile()), path)) return "";
    return path;
  }

  Opened OpenBesideProgram(const std::string& name) override {
    std::wstring program = ProgramFile();
    std::size_t cut = program.rfind(L'\\');
    if (program.empty() || cut == std::wstring::npos) {
      return Failure(Status::kMissing, "the program's path is unknown");
    }
    // The folder as the system gave it, with the name after its last "\".
    return OpenForMode(FromSystem(program.substr(0, cut + 1) + Widen(name)), OpenMode::kRead);
  }

  std::string TempDirectory() override {
    std::string path(MAX_PATH + 1, '\0');
    for (;;) {
      DWORD length = GetTempPathA(static_cast<DWORD>(path.size()), path.data());
      if (length == 0) return "";
      if (length < path.size()) {
        path.resize(length);
        return path;
      }
      // Too small: `length` is the size needed, with the NUL.
      path.resize(length);
    }
  }

  bool MakeDirectory(const std::string& path) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk || native.device) return false;
    if (CreateDirectoryAt(native.path)) return true;
    // The core takes only "\" for a separator and so never asks for the
    // folders above one written with "/"; the system's full path has them.
    if (path.find('/') == std::string::npos || GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    return CreateMissingDirectories(ParentOf(native.path)) && CreateDirectoryAt(native.path);
  }

  bool RemoveFile(const std::string& path) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk || native.device) return false;
    return DeleteFileAt(native.path);
  }

  bool SetNormalAttributes(const std::string& path) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk || native.device) return false;
    Examined examined = Examine(native.path);
    if (examined.status != Status::kOk || !examined.exists) return false;
    return SetAttributesAt(examined.final_path, FILE_ATTRIBUTE_NORMAL);
  }

  Opened Open(const std::string& path, OpenMode mode) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk) return Failure(native.status, native.error);
    if (native.device) return Failure(Status::kNotRegular, "a device name, not a file");
    return OpenForMode(native.path, mode);
  }

  Opened CreateExclusive(const std::string& path) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk) return Failure(native.status, native.error);
    if (native.device) return Failure(Status::kNotRegular, "a device name, not a file");
    // CREATE_NEW fails on anything already there, a link included.
    return OpenAt(native.path, GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  }

  Begun BeginReplacement(const std::string& path, int lock_wait_ms) override {
    Begun begun;
    Native native = NativeOf(path);
    if (native.status != Status::kOk) {
      begun.status = Status::kFailed;
      begun.error = native.error;
      return begun;
    }
    if (native.device) {
      begun.status = Status::kNotRegular;
      begun.error = "a device name, not a file";
      return begun;
    }
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(lock_wait_ms > 0 ? lock_wait_ms : 0);
    // The file is resolved again once the lock is held: another run may
    // have created it meanwhile, or someone may have moved a link.  Three
    // different answers in a row mean that the path does not hold still.
    for (int round = 0; round < 3; ++round) {
      Examined before = Examine(native.path);
      if (before.status != Status::kOk) {
        begun.status = before.status;
        begun.error = before.error;
        return begun;
      }
      Lock lock;
      begun.status = TakeLock(LockKey(before.final_path), deadline, lock, begun.error);
      if (begun.status != Status::kOk) return begun;
      Examined after = Examine(native.path);
      if (after.status != Status::kOk) {
        begun.status = after.status;
        begun.error = after.error;
        return begun;
      }
      if (LockKey(after.final_path) == lock.key()) {
        begun.replacement = std::make_unique<Win32Replacement>(after.final_path, std::move(lock));
        begun.status = Status::kOk;
        begun.error.clear();
        return begun;
      }
    }
    begun.status = Status::kFailed;
    begun.error = "the file that the path names kept changing";
    return begun;
  }

  long long TimeInSeconds() override { return static_cast<long long>(std::time(nullptr)); }
};

}  // namespace

Env& PlatformEnv() {
  static Win32Env env;
  return env;
}

std::string FromNativePath(const std::string& path) { return path; }

}  // namespace zevrin::platform
