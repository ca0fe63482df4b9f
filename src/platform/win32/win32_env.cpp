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
// Paths that the system returns (a resolved link, the program's own file,
// resolved once at the start with its folder held open) stay in the
// system's UTF-16 form and are only ever cut at their last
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
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_lock.h"
#include "platform/win32/win32_paths.h"
#include "platform/win32/win32_program.h"
#include "platform/win32/win32_replacement.h"

namespace zevrin::platform {
namespace {

using namespace win32;

class Win32Env final : public Env {
 public:
  std::string ProgramPath() override {
    std::string path;
    if (!Narrow(ShortForm(program_.program()), path)) return "";
    return path;
  }

  Opened OpenBesideProgram(const std::string& name) override { return program_.Open(name); }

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

  Opened OpenLog(const std::string& path) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk) return Failure(native.status, native.error);
    if (native.device) return Failure(Status::kNotRegular, "a device name, not a file");
    return OpenLogAt(native.path);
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
    const DWORD bound = static_cast<DWORD>(lock_wait_ms > 0 ? lock_wait_ms : 0);
    // The file is resolved again once the lock is held: another run may
    // have created it meanwhile, or someone may have moved a link.  Three
    // different answers in a row mean that the path does not hold still.
    // The folders that are to hold a missing file are made for its lock
    // file, and removed again if the run puts nothing in them.
    for (int round = 0; round < 3; ++round) {
      Examined before = Examine(native.path);
      if (before.status != Status::kOk) {
        begun.status = before.status;
        begun.error = before.error;
        return begun;
      }
      Lock lock;
      begun.status = TakeLock(before.final_path, bound, lock, begun.error);
      if (begun.status != Status::kOk) return begun;
      Examined after = Examine(native.path);
      if (after.status != Status::kOk) {
        begun.status = after.status;
        begun.error = after.error;
        return begun;
      }
      if (LockKey(after.final_path) == lock.key()) {
        begun.replacement = MakeReplacement(after.final_path, std::move(lock), after.exists);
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

 private:
  // Resolved with the environment, which the run first asks for before it
  // opens any input.
  ProgramFolder program_;
};

}  // namespace

Env& PlatformEnv() {
  static Win32Env env;
  return env;
}

std::string FromNativePath(const std::string& path) { return path; }

}  // namespace zevrin::platform
