// The run's lock on one file: a lock file beside it, named after it, that
// only this run can open while it holds it.  Internal to src/platform/win32/.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {

// The lock file of a file: LockFileName of its name in its final folder, as
// on POSIX, with the system's longest name.
SysPath LockFileOf(const SysPath& final_path);

// The security descriptor of a lock file: its DACL grants the process's
// user and the Administrators full access and nobody else anything, and
// inherits nothing from the folder.
class LockSecurity {
 public:
  LockSecurity();
  ~LockSecurity();
  LockSecurity(const LockSecurity&) = delete;
  LockSecurity& operator=(const LockSecurity&) = delete;

  // For CreateFile; nullptr when the descriptor could not be made.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }
  const ACL* dacl() const { return ready_ ? reinterpret_cast<const ACL*>(acl_.data()) : nullptr; }
  // The same DACL on an open lock file: one that a run left behind gets it
  // too, and a file system that takes no security descriptor at creation
  // may take it this way.  (FAT has no security at all, and refuses.)
  void Apply(HANDLE file);

 private:
  std::vector<BYTE> user_;
  PSID admins_ = nullptr;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// The lock's identity: the final path in upper case without its "\\?\"
// prefix, so that every spelling of one file gives the same text.
std::wstring LockKey(const SysPath& final_path);

// A held lock: the lock file, open without read or write sharing and
// deleted when closed, by the system when the process dies.  Released on
// destruction, when the folders that were made for it are removed again if
// they are still empty (nothing was put in them).
class Lock {
 public:
  Lock() = default;
  Lock(HANDLE file, SysPath path, std::wstring key, std::vector<SysPath> made);
  ~Lock() { Release(); }
  Lock(Lock&& other) noexcept { *this = std::move(other); }
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      Release();
      file_ = std::exchange(other.file_, INVALID_HANDLE_VALUE);
      path_ = std::move(other.path_);
      key_ = std::move(other.key_);
      made_ = std::move(other.made_);
    }
    return *this;
  }
  const std::wstring& key() const { return key_; }

  void Release();

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  SysPath path_;
  std::wstring key_;
  std::vector<SysPath> made_;  // outermost first
};

// Takes the lock on the file at `final_path`, making the missing folders
// that are to hold it.  While others hold it, waits and watches the lock
// file: each new holder (a new file at its name) starts the wait afresh, so
// kTimedOut means that one holder kept it for `bound_ms` without handing it
// on.  kFailed when the lock file cannot be made at all (no write access to
// the folder).
Status TakeLock(const SysPath& final_path, DWORD bound_ms, Lock& lock, std::string& error);

}  // namespace zevrin::platform::win32
