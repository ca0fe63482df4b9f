// The Win32 implementation of Env: the ANSI file services of KERNEL32.
//
// Paths are handed to the system exactly as the core holds them (Windows
// paths in the active code page), so nothing is converted here.
#include <windows.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace zevrin::platform {
namespace {

// Every file is opened so that others may read, write, rename or delete it
// while we hold it: the filter manager or a virus scanner may have it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes that a file can be given with SetFileAttributesA.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// A replacement that another process briefly holds (a scanner, an indexer)
// is tried again for about two seconds before the replacement gives up.
constexpr int kReplaceAttempts = 40;
constexpr DWORD kReplaceRetryMilliseconds = 50;

// Reads and writes go through a buffer of this size, so that a line reader
// asking for a few bytes at a time does not make a system call for each.
constexpr std::size_t kBufferSize = 64 * 1024;

// ReadFile and WriteFile take a DWORD count; larger requests are split.
constexpr std::size_t kMaxTransfer = 1u << 30;

class WindowsFile final : public File {
 public:
  explicit WindowsFile(HANDLE handle) : handle_(handle) {}
  ~WindowsFile() override { Close(); }
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  long Read(char* buffer, std::size_t size) override {
    if (handle_ == INVALID_HANDLE_VALUE) return -1;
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
    if (handle_ == INVALID_HANDLE_VALUE) return false;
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
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    if (write_used_ == 0) return true;
    std::size_t used = std::exchange(write_used_, 0);
    return WriteDirect(buffer_.get(), used);
  }

  bool Sync() override {
    if (!Flush()) return false;
    return FlushFileBuffers(handle_) != 0;
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    bool flushed = Flush();
    bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return flushed && closed;
  }

 private:
  long ReadDirect(char* buffer, std::size_t size) {
    if (size > kMaxTransfer) size = kMaxTransfer;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      // The writer of a pipe closing is its end, not an error.
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
  }

  bool WriteDirect(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t chunk = size > kMaxTransfer ? kMaxTransfer : size;
      DWORD written = 0;
      if (!WriteFile(handle_, data, static_cast<DWORD>(chunk), &written, nullptr) ||
          written == 0) {
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  HANDLE handle_;
  std::unique_ptr<char[]> buffer_;  // one direction only: a file reads or writes
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;
  std::size_t write_used_ = 0;
};

bool IsDirectoryHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  // Pipes and devices have no such information; they are not directories.
  if (!GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What SetFileAttributesA is given to restore `attributes`; an empty set
// has to be asked for as FILE_ATTRIBUTE_NORMAL.
DWORD Settable(DWORD attributes) {
  attributes &= kSettableAttributes;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool IsTransientDenial(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

class Win32Env final : public Env {
 public:
  std::string ProgramPath() override {
    // The buffer grows until the whole path fits: a filled buffer means the
    // path was cut off.
    std::string path(MAX_PATH, '\0');
    for (;;) {
      DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) return "";
      if (length < path.size()) {
        path.resize(length);
        return path;
      }
      if (path.size() >= 32768 * 4) return "";  // beyond any path Windows allows
      path.resize(path.size() * 2);
    }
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
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
  }

  bool CopyFileOver(const std::string& from, const std::string& to) override {
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
  }

  bool RemoveFile(const std::string& path) override { return DeleteFileA(path.c_str()) != 0; }

  bool SetNormalAttributes(const std::string& path) override {
    return SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
  }

  bool PathExists(const std::string& path) override {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
      case OpenMode::kRead:
        break;
      case OpenMode::kWrite:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
      case OpenMode::kAppend:
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        break;
    }
    HANDLE handle = CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto file = std::make_unique<WindowsFile>(handle);
    if (mode == OpenMode::kRead && IsDirectoryHandle(handle)) return nullptr;
    if (mode == OpenMode::kAppend) {
      LARGE_INTEGER zero{};
      if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) return nullptr;
    }
    return file;
  }

  bool CreateExclusive(const std::string& path) override {
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    return CloseHandle(handle) != 0;
  }

  std::string FinalPath(const std::string& path) override { return path; }

  bool ReplaceFileAtomically(const std::string& replacement, const std::string& target) override {
    const DWORD old_replacement = GetFileAttributesA(replacement.c_str());
    if (old_replacement == INVALID_FILE_ATTRIBUTES) return false;
    const DWORD old_target = GetFileAttributesA(target.c_str());
    if (old_target != INVALID_FILE_ATTRIBUTES) {
      if (old_target & FILE_ATTRIBUTE_DIRECTORY) return false;
      if (!SetFileAttributesA(replacement.c_str(), Settable(old_target))) return false;
      // A read-only file cannot be replaced; it gets its attribute back
      // through the replacement.
      if ((old_target & FILE_ATTRIBUTE_READONLY) &&
          !SetFileAttributesA(target.c_str(), Settable(old_target & ~FILE_ATTRIBUTE_READONLY))) {
        SetFileAttributesA(replacement.c_str(), Settable(old_replacement));
        return false;
      }
    }

    for (int attempt = 1;; ++attempt) {
      if (MoveFileExA(replacement.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
      }
      if (attempt == kReplaceAttempts || !IsTransientDenial(GetLastError())) break;
      Sleep(kReplaceRetryMilliseconds);
    }

    if (old_target != INVALID_FILE_ATTRIBUTES) {
      SetFileAttributesA(target.c_str(), Settable(old_target));
    }
    SetFileAttributesA(replacement.c_str(), Settable(old_replacement));
    return false;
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
