// Cleaning up on a terminating signal.  Every signal that another process
// or a limit may send and whose default is to end the process (SIGTERM,
// SIGINT, SIGHUP and SIGQUIT; SIGXCPU at a CPU-time limit, SIGALRM,
// SIGVTALRM and SIGPROF of a timer, SIGUSR1, SIGUSR2, SIGIO, SIGPWR,
// SIGSTKFLT) removes the files that a replacement has made (its work file
// and its lock file) and then ends the process as the signal would have.
// SIGPIPE and SIGXFSZ are ignored instead (posix_env.cpp); SIGKILL cannot
// be caught, and the faults of the process itself (SIGSEGV, SIGBUS, ...)
// are not.  The
// handler reads only what is published here: a directory descriptor and
// bare names in fixed arrays, each behind a flag that is set only once its
// name is whole.  The code that changes a slot holds the signals back while
// it does.  Internal to src/platform/posix/.
#pragma once

#include <limits.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>

namespace zevrin::platform::posix {

inline constexpr int kCleanupSignals[] = {
    SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

struct CleanupSlot {
  std::atomic<int> dir{-1};
  std::atomic<bool> has_work{false};
  std::atomic<bool> has_lock{false};
  char work[NAME_MAX + 1] = "";
  char lock[NAME_MAX + 1] = "";
};

void InstallCleanupHandlers();

// Holds the cleanup signals back for its lifetime, so that a name is never
// made without being published, nor handed on while still published.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal_number : kCleanupSignals) ::sigaddset(&set, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Copies a bare name into a slot's array; false when it does not fit.
bool Publish(char (&to)[NAME_MAX + 1], std::atomic<bool>& flag, const std::string& name);

// A cleanup slot for one replacement, claimed before its lock is taken so
// that the lock file is published in the same step that locks it; nullptr
// when every slot is taken.
CleanupSlot* ClaimCleanupSlot();
void ReleaseCleanupSlot(CleanupSlot* slot);

}  // namespace zevrin::platform::posix
