/*
 * Turns the report of a finished merge or removal into the process exit code. Both public
 * functions pass their report through one shared order of tests, and the reason is looked at only
 * when no earlier test has settled the outcome.
 */
#include "app/exit_status.h"

namespace zevrin {
namespace {

int CodeOf(RegistrationReport::Reason reason) {
  switch (reason) {
    case RegistrationReport::kMissingSource:
      return kExitSourceMissing;
    case RegistrationReport::kUnreadableSource:
      return kExitSourceUnreadable;
    case RegistrationReport::kUtf16Source:
      return kExitSourceUtf16;
    case RegistrationReport::kUnreadableTarget:
      return kExitTargetUnreadable;
    case RegistrationReport::kUtf16Target:
      return kExitTargetUtf16;
    case RegistrationReport::kLockTimedOut:
      return kExitLockTimedOut;
    case RegistrationReport::kOutOfMemory:
      return kExitOutOfMemory;
    case RegistrationReport::kChangedSource:
      return kExitSourceChanged;
    case RegistrationReport::kChangedTarget:
      return kExitTargetChanged;
    case RegistrationReport::kNotWritten:
    case RegistrationReport::kNone:  // a rewrite that did not happen, with no reason given
      break;
  }
  // Outside the switch, so a reason value without a case of its own also ends as not written.
  return kExitNotWritten;
}

// In the order in which the log picks its outcome line.
int CodeOf(const RewriteReport& rewrite, bool nothing_to_do, RegistrationReport::Reason reason) {
  // The first match wins: a reason that is set along with replaced still gives 0.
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
