// The exit code of a run whose options field holds /EXITCODE: 0 when the
// target holds the run's result, else one code for each way the log's
// outcome line says a run left the target as it was.  Without the switch
// the exit code is 0 on every path.
#pragma once

#include "merge/merge_registrations.h"
#include "merge/remove_registrations.h"

namespace zevrin {

enum ExitCode : int {
  kExitDone = 0,                // merged, removed, or nothing to remove
  kExitSourceMissing = 1,
  kExitSourceUnreadable = 2,    // also a source that is not a regular file
  kExitSourceUtf16 = 3,
  kExitTargetUnreadable = 4,
  kExitTargetUtf16 = 5,
  kExitNotWritten = 6,          // no space, no permission, not a regular file, a failed replacement
  kExitLockTimedOut = 7,
  kExitOutOfMemory = 8,
  kExitCatalogueUnreadable = 9,
  kExitSelectionUnreadable = 10,
  kExitNewVersionKept = 11,     // the target went missing; its new version is in the work file
};

int ExitCodeOf(const MergeReport& report);
int ExitCodeOf(const RemovalReport& report);

}  // namespace zevrin
