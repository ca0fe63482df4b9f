// A thread of the Win32 tests, joined on destruction: another run of the
// program, as far as the lock and the files can tell.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <utility>

namespace zevrin::testing {

class Thread {
 public:
  explicit Thread(std::function<void()> body)
      : body_(std::make_unique<std::function<void()>>(std::move(body))),
        handle_(CreateThread(nullptr, 0, &Thread::Run, body_.get(), 0, nullptr)) {}
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void join() {
    if (!handle_) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
  }
  std::unique_ptr<std::function<void()>> body_;
  HANDLE handle_;
};

}  // namespace zevrin::testing
