// The run's lock on one file: a lock file beside it, named after it, that
// only those trusted with the file can open.  Internal to
// src/platform/posix/.
#pragma once

#include <limits.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_signals.h"

namespace zevrin::platform::posix {

// The lock file beside a file named `name` (LockFileName).
inline std::string LockNameOf(const std::string& name) { return LockFileName(name, NAME_MAX); }

struct LockResult {
  Status status = Status::kFailed;
  std::string error;
  bool folder_gone = false;  // the folder was removed meanwhile: begin again
};

// Takes the lock file `lock_name` in `dir`, created when missing with mode
// 0600 and never through a link, so that only those who may write in the
// folder (or own the file) can open it, let alone lock it.  It is opened
// for reading and writing (an NFS server grants an exclusive flock only
// then), for reading alone where that is all this process may do.  The
// lock is held only while the name still holds the locked file: its holder
// unlinks it before it lets go, and a run killed without that leaves a file
// that the next run simply takes.  Where flock cannot lock at all, the lock
// is the exclusive creation of the name (as git's lockfile is): the run
// that made the file holds it, marks it with mode 0400 and removes it when
// done; others wait while it stands, and one that stands unchanged for the
// whole wait is taken for a killed holder's: it is removed and the name
// made anew.  The wait gives up only when one flock holder keeps the lock
// for `bound_us` without handing it on.  Once locked, the file is published
// in `slot` (when there is one) for the signal handler.  On every failure
// the lock file is gone again if this call made it.
LockResult TakeLockFile(int dir, const std::string& lock_name, long long bound_us, CleanupSlot* slot, int& locked);

// Takes an exclusive flock on the log open at `fd` (Env::OpenLog), trying
// again for up to `wait_ms` while another holds one; false when it is not
// taken by then, and at once where the file system cannot lock.
bool TakeLogLock(int fd, int wait_ms);

}  // namespace zevrin::platform::posix
