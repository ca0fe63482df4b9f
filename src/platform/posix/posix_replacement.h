// The replacement of one file by a new version, under the run's lock.
// Internal to src/platform/posix/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_signals.h"

namespace zevrin::platform::posix {

// The replacement of the file `name` in the folder `dir`, under the lock
// file `lock_name`; it owns the folder's descriptor, the folders `made` for
// it and its cleanup `slot`, and lets go of them all when it ends.  It is
// made before the lock is taken, which HoldLock then gives it; `made` is
// taken only once the object is, so that a failure leaves it to the caller.
std::unique_ptr<Replacement> MakeReplacement(int dir, std::string name, std::string lock_name,
                                             std::vector<std::string>&& made, CleanupSlot* slot);
// Gives the replacement the descriptor `lock` that holds its lock file
// (TakeLockFile), which it then removes and closes when it ends.  Allocates
// nothing.
void HoldLock(Replacement& replacement, int lock);
// Opens the file that a replacement of MakeReplacement's replaces, if it is
// there: kOk, kMissing, or why it cannot be replaced.
Status OpenOld(Replacement& replacement, std::string& error);

}  // namespace zevrin::platform::posix
