#include "app/exit_status.h"

namespace zevrin {
namespace {

int CodeOf(MergeReport::Reason reason) {
  switch (reason) {
    case MergeReport::kMissingSource:
      return kExitSourceMissing;
    case MergeReport::kUnreadableSource:
      return kExitSourceUnreadable;
    case MergeReport::kUtf16Source:
      return kExitSourceUtf16;
    case MergeReport::kUnreadableTarget:
      return kExitTargetUnreadable;
    case MergeReport::kUtf16Target:
      return kExitTargetUtf16;
    case MergeReport::kLockTimedOut:
      return kExitLockTimedOut;
    case MergeReport::kOutOfMemory:
      return kExitOutOfMemory;
    case MergeReport::kNotWritten:
    case MergeReport::kNone:  // a rewrite that did not happen, with no reason given
      break;
  }
  return kExitNotWritten;
}

// In the order in which the log picks its outcome line.
int CodeOf(const RewriteReport& rewrite, bool nothing_to_do, MergeReport::Reason reason) {
  if (rewrite.replaced) return kExitDone;
  if (!rewrite.kept_work.empty()) return kExitNewVersionKept;
  if (nothing_to_do) return kExitDone;
  return CodeOf(reason);
}

}  // namespace

int ExitCodeOf(const MergeReport& report) { return CodeOf(report.rewrite, false, report.reason); }

int ExitCodeOf(const RemovalReport& report) {
  return CodeOf(report.rewrite, report.nothing_to_remove, report.reason);
}

}  // namespace zevrin
