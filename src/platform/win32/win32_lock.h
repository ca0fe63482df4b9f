// The run's lock on one file: a named mutex derived from its final path.
// Internal to src/platform/win32/.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {

// The lock's identity: the final path in upper case without its "\\?\"
// prefix, so that every spelling of one file gives the same text.
std::wstring LockKey(const SysPath& final_path);

// A held lock on one key; released and closed on destruction.  Only the
// thread that took a mutex can release it; from any other (a thread that
// died holding it) the release fails and the mutex stays abandoned, which
// the next run counts as acquired.
class Lock {
 public:
  Lock() = default;
  Lock(HANDLE mutex, std::wstring key);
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

  void Release();

 private:
  HANDLE mutex_ = nullptr;
  std::wstring key_;
  DWORD thread_ = 0;
};

// Waits until `deadline` (GetTickCount) for the lock on `key`.
Status TakeLock(const std::wstring& key, DWORD deadline, Lock& lock, std::string& error);

}  // namespace zevrin::platform::win32
