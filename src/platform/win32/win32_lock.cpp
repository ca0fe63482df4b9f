// The run's lock: a named mutex per final path, taken in turns by runs in
// every session.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_lock.h"

namespace zevrin::platform::win32 {
namespace {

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

}  // namespace

std::wstring LockKey(const SysPath& final_path) {
  std::wstring key = ShortForm(WideOf(final_path));
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

Lock::Lock(HANDLE mutex, std::wstring key)
    : mutex_(mutex), key_(std::move(key)), thread_(GetCurrentThreadId()) {
  Held().Add(thread_, key_);
}

void Lock::Release() {
  if (!mutex_) return;
  Held().Remove(thread_, key_);
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
  mutex_ = nullptr;
}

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

}  // namespace zevrin::platform::win32
