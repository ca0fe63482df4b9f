// GoogleTest's Notification, for the win32 thread model: that model's
// standard library has no std::mutex or std::condition_variable, which
// GoogleTest's own Notification is made of.  The Windows test build forces
// this header into every file and sets GTEST_HAS_NOTIFICATION_, so that
// GoogleTest takes this one.  Only GoogleTest's thread helper uses it.
#pragma once

namespace testing::internal {

// Lets threads wait until one thread notifies them, once.
class Notification {
 public:
  Notification();
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify();
  void WaitForNotification();

 private:
  void* event_;  // a manual-reset event, closed on destruction
};

}  // namespace testing::internal
