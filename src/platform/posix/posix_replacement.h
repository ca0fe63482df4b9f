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
// file `lock_name` that the descriptor `lock` holds (TakeLockFile); it owns
// both descriptors, the folders `made` for it and its cleanup `slot`, and
// lets go of them all when it ends.
std::unique_ptr<Replacement> MakeReplacement(int dir, std::string name, std::string lock_name, int lock,
                                             std::vector<std::string> made, CleanupSlot* slot);
// Opens the file that a replacement of MakeReplacement's replaces, if it is
// there: kOk, kMissing, or why it cannot be replaced.
Status OpenOld(Replacement& replacement, std::string& error);

}  // namespace zevrin::platform::posix
