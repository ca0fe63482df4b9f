// Files as byte streams through a handle, opening with retries, and the
// examination of what a path names.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_files.h"

namespace zevrin::platform::win32 {
namespace {

// Reads and writes go through a buffer of this size, so that a line reader
// asking for a few bytes at a time does not make a system call for each.
constexpr std::size_t kBufferSize = 64 * 1024;

// ReadFile and WriteFile take a DWORD count; larger requests are split.
constexpr std::size_t kMaxTransfer = 1u << 30;

// Where runs lock a log: one byte that no log reaches, so that the lock,
// which the system enforces, never bars anyone from the log's bytes.
constexpr DWORD kLogLockHigh = 0x40000000;  // offset 2^62
constexpr DWORD kLogLockLow = 0;
// How often a run looks again at a log's lock that another holds.
constexpr DWORD kLogLockPollMilliseconds = 10;

bool LogLock(HANDLE handle, bool lock) {
  OVERLAPPED at{};
  at.Offset = kLogLockLow;
  at.OffsetHigh = kLogLockHigh;
  return lock ? LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0
              : UnlockFileEx(handle, 0, 1, 0, &at) != 0;
}

// Takes the log's lock on `handle`, waiting up to `wait_ms` while another
// handle holds it; false when it is not taken.
bool TakeLogLock(HANDLE handle, int wait_ms) {
  const DWORD since = GetTickCount();
  for (;;) {
    if (LogLock(handle, true)) return true;
    const DWORD error = GetLastError();
    // Any other error (a handle without read access, a file system that
    // cannot lock) would not pass by waiting.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return false;
    if (GetTickCount() - since >= static_cast<DWORD>(wait_ms)) return false;
    Sleep(kLogLockPollMilliseconds);
  }
}

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE handle, bool log_locked = false) : handle_(handle), log_locked_(log_locked) {}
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
    // Released by hand: the system frees a closed handle's locks only when
    // it gets round to it, and the next run is waiting.
    if (log_locked_) LogLock(handle_, false);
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
  HANDLE handle() const { return handle_; }

  std::string Identity() const override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle_ == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle_, &info)) return "";
    char text[40];
    std::snprintf(text, sizeof text, "%08lx:%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return text;
  }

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
  bool log_locked_;
  std::unique_ptr<char[]> buffer_;  // one direction at a time: Rewind switches
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;
  std::size_t write_used_ = 0;
  std::string error_;
};

}  // namespace

HANDLE HandleOf(File& file) {
  auto* own = dynamic_cast<Win32File*>(&file);
  return own ? own->handle() : INVALID_HANDLE_VALUE;
}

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
              bool at_end) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; ++attempt) {
    handle = CreateFileAt(path, access, share, disposition, flags);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (attempt == kAttempts || !IsSharingDenial(error)) return FailedOpen(path, error);
    Sleep(kRetryMilliseconds);
  }
  return Adopt(handle, at_end);
}

Opened Adopt(HANDLE handle, bool at_end) {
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

Opened OpenLogAt(const SysPath& path, int lock_wait_ms) {
  // The reparse point itself is opened, not what it names, and refused.
  // Read access too, for the log's first bytes (a log that may only be
  // appended to is taken for text in the code page).
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD access = FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE;
  for (int attempt = 1;; ++attempt) {
    handle = CreateFileAt(path, access, kShareAll, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && (access & FILE_READ_DATA)) {
      access &= ~FILE_READ_DATA;
      continue;
    }
    if (attempt == kAttempts || !IsSharingDenial(error)) return FailedOpen(path, error);
    Sleep(kRetryMilliseconds);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(handle);
    return Failure(Status::kNotRegular, "a link, a device or a directory, not a file");
  }
  // Locked before the size and the first bytes are read, so that of runs
  // that make a log at once only the first gives it a mark.  Writes through
  // an append handle land at the end as it is then, which no other run
  // moves while this one holds the lock.
  Opened opened;
  opened.locked = TakeLogLock(handle, lock_wait_ms);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size)) opened.size = size.QuadPart;
  char start[3];
  DWORD got = 0;
  if ((access & FILE_READ_DATA) && opened.size > 0 && ReadFile(handle, start, sizeof start, &got, nullptr)) {
    opened.start.assign(start, got);
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) {
    DWORD error = GetLastError();
    if (opened.locked) LogLock(handle, false);
    CloseHandle(handle);
    return Failure(Status::kFailed, SystemText(error));
  }
  opened.file = std::make_unique<Win32File>(handle, opened.locked);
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

Examined ExaminedFailure(Status status, std::string error) {
  Examined examined;
  examined.status = status;
  examined.error = std::move(error);
  return examined;
}

// The path with every 8.3 component in its long form, where the system
// cannot resolve links (Windows XP); empty on failure.
std::wstring LongNameOf(const SysPath& path) {
  const std::wstring wide = LongForm(WideOf(path));
  std::wstring long_name(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetLongPathNameW(wide.c_str(), long_name.data(), static_cast<DWORD>(long_name.size()));
    if (length == 0) return std::wstring();
    if (length < long_name.size()) {
      long_name.resize(length);
      return long_name;
    }
    long_name.resize(length);
  }
}

// The path of the folder or file behind `handle`, opened at `path`, with
// links resolved; on Windows XP with 8.3 names made long at least.
std::wstring ResolvedPath(HANDLE handle, const SysPath& path) {
  std::wstring resolved = FinalPathOf(handle);
  return resolved.empty() ? LongNameOf(path) : resolved;
}

SysPath InResolvedFolder(const SysPath& full) {
  // So that runs through different spellings of one folder (a link, an 8.3
  // name, a mapped drive) agree on a missing file and its lock file, the
  // deepest folder of the path that exists is resolved like a file and the
  // rest appended as written.
  std::wstring rest = LeafOf(full);
  for (SysPath folder = ParentOf(full);;) {
    HANDLE directory =
        CreateFileAt(folder, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (directory != INVALID_HANDLE_VALUE) {
      std::wstring resolved = ResolvedPath(directory, folder);
      // A resolved name that leads to another folder (Wine gives a name
      // without its trailing dots and blanks) is no name of this one: the
      // folder is then taken as written.
      const bool leads = !resolved.empty() && LeadsTo(FromSystem(resolved), directory);
      CloseHandle(directory);
      if (!leads) return full;
      if (resolved.back() != L'\\') resolved += L'\\';
      return FromSystem(resolved + rest);
    }
    if (!IsNotFound(GetLastError())) return full;
    SysPath up = ParentOf(folder);
    if (WideOf(up) == WideOf(folder)) return full;  // not even the root exists
    rest = LeafOf(folder) + L"\\" + rest;
    folder = std::move(up);
  }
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
    // Missing: the file will be made in the folder that the path names, and
    // its lock file beside it.
    Examined missing;
    missing.status = Status::kOk;
    missing.final_path = InResolvedFolder(full);
    return missing;
  }

  Examined examined;
  DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  bool have_info = GetFileInformationByHandle(handle, &info) != 0;
  std::wstring resolved = FinalPathOf(handle);
  // The file's own name must lead back to it: Wine gives a name whose last
  // characters are dots or blanks without them, which names another file
  // or none, and replacing that one would leave this file as it is.
  const bool leads = resolved.empty() || LeadsTo(FromSystem(resolved), handle);
  CloseHandle(handle);
  if (!leads) return ExaminedFailure(Status::kFailed, "the system names the file by a name that leads elsewhere");
  if (type != FILE_TYPE_DISK) return ExaminedFailure(Status::kNotRegular, "a device, not a file");
  if (!have_info) return ExaminedFailure(Status::kFailed, SystemText(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return ExaminedFailure(Status::kNotRegular, "a directory");
  }
  if (!resolved.empty()) {
    examined.final_path = FromSystem(resolved);
  } else {
    resolved = LongNameOf(full);
    // Without the final path a link cannot be followed to its file, and
    // replacing the link itself would turn it into a plain file.
    DWORD own = AttributesAt(full);
    if (own == INVALID_FILE_ATTRIBUTES || (own & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return ExaminedFailure(Status::kNotRegular, "a link that cannot be resolved");
    }
    examined.final_path = resolved.empty() ? full : FromSystem(resolved);
  }
  examined.status = Status::kOk;
  examined.exists = true;
  return examined;
}

}  // namespace zevrin::platform::win32
