// The replacement of one file by a new version, under the run's lock.
// Internal to src/platform/win32/.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "platform/win32/win32_lock.h"
#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {

// The replacement of the file at `final_path` (links resolved), holding
// `lock`; `exists` says whether the file was there once the lock was held.
std::unique_ptr<Replacement> MakeReplacement(SysPath final_path, Lock lock, bool exists);

}  // namespace zevrin::platform::win32
