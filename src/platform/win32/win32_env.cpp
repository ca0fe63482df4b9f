// The Win32 implementation of Env, on KERNEL32 alone.
//
// Paths arrive as the core holds them: Windows paths in UTF-8, the form in
// which the command line reached the core.  Each is converted to UTF-16 and
// first made full with GetFullPathNameW, which also tells a device name
// (COM1, NUL, CON, "dir\LPT1.txt") from a file: the system turns those into
// "\\.\NAME", and such a path is refused before anything opens it, since
// opening a serial port can hang a read for ever.  Only the wide functions
// are called: a full path shorter than kPlainLimit as it is, a longer one in
// its "\\?\" form, which is the only form in which Windows reaches it.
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
    return Utf8Of(ShortForm(program_.program()));
  }

  Opened OpenBesideProgram(const std::string& name) override { return program_.Open(name); }

  std::string TempDirectory() override {
    std::wstring path(MAX_PATH + 1, L'\0');
    for (;;) {
      DWORD length = GetTempPathW(static_cast<DWORD>(path.size()), path.data());
      if (length == 0) return "";
      if (length < path.size()) {
        path.resize(length);
        return Utf8Of(path);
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

  Opened OpenLog(const std::string& path, int lock_wait_ms) override {
    Native native = NativeOf(path);
    if (native.status != Status::kOk) return Failure(native.status, native.error);
    if (native.device) return Failure(Status::kNotRegular, "a device name, not a file");
    return OpenLogAt(native.path, lock_wait_ms);
  }

  bool IsRunFile(const std::string& path, const std::string& of) override {
    Native log = NativeOf(path);
    Native run = NativeOf(of);
    if (log.status != Status::kOk || run.status != Status::kOk || log.device || run.device) return false;
    Examined examined = Examine(run.path);
    // Names compared as the system compares them: letter case aside, and
    // the log's folder resolved as the run's file's is, so that another
    // name of the folder (a link, its 8.3 name) is the same folder also
    // while that file is missing.
    const std::wstring key = LockKey(InResolvedFolder(log.path));
    if (examined.status == Status::kOk &&
        (key == LockKey(examined.final_path) || key == LockKey(LockFileOf(examined.final_path)))) {
      return true;
    }
    // A hard link, or a spelling that GetFullPathName does not unify.
    constexpr DWORD kAttributesOnly = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    Opened at_log = OpenAt(log.path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kAttributesOnly);
    if (!at_log || at_log->Identity().empty()) return false;
    // The run's file as it is named, also where its resolved name leads
    // nowhere (Wine drops a name's trailing dots and blanks from it, and the
    // run then refuses the file, which the log must not be written into).
    Opened named = OpenAt(run.path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (named && named->Identity() == at_log->Identity()) return true;
    if (examined.status != Status::kOk || !examined.exists) return false;
    Opened at_run = OpenAt(examined.final_path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kAttributesOnly);
    return at_run && at_log->Identity() == at_run->Identity();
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

TextForm PathForm() { return TextForm::kUtf8; }

std::string FromNativePath(const std::string& path) { return path; }

}  // namespace zevrin::platform
