// The signal handler that removes a replacement's files, and the slots it reads.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/posix_signals.h"

namespace zevrin::platform::posix {
namespace {

// One per replacement alive at once; a run has one, tests a few.
CleanupSlot g_cleanup[8];

extern "C" void RemoveRunFilesAndEnd(int signal_number) {
  const int saved = errno;
  for (CleanupSlot& slot : g_cleanup) {
    const int dir = slot.dir.load();
    if (dir < 0) continue;
    if (slot.has_work.load()) ::unlinkat(dir, slot.work, 0);
    if (slot.has_lock.load()) ::unlinkat(dir, slot.lock, 0);
  }
  errno = saved;
  // The handler was reset to the default when it was entered, and the
  // signal is held back until it returns: then it ends the process.
  ::raise(signal_number);
}

}  // namespace

void InstallCleanupHandlers() {
  for (int signal_number : kCleanupSignals) {
    struct sigaction old;
    // Only a signal that would end the process as it stands is taken over:
    // one ignored (nohup) stays ignored, and one that the host process
    // handles itself (a fuzzer's SIGALRM timer, a profiler's SIGPROF)
    // stays its own.
    if (::sigaction(signal_number, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveRunFilesAndEnd;
    ::sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) ::sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

bool Publish(char (&to)[NAME_MAX + 1], std::atomic<bool>& flag, const std::string& name) {
  flag.store(false);
  if (name.size() > NAME_MAX) return false;
  std::memcpy(to, name.c_str(), name.size() + 1);
  flag.store(true);
  return true;
}

CleanupSlot* ClaimCleanupSlot() {
  for (CleanupSlot& candidate : g_cleanup) {
    int free = -1;
    if (candidate.dir.compare_exchange_strong(free, -2)) return &candidate;
  }
  return nullptr;
}

void ReleaseCleanupSlot(CleanupSlot* slot) {
  if (!slot) return;
  slot->has_work.store(false);
  slot->has_lock.store(false);
  slot->dir.store(-1);
}

}  // namespace zevrin::platform::posix
