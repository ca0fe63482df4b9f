// What the merge and the removal share in telling what they did: why the
// target was left as it was, the rewrite's own report, the vendor section
// names the entries refer to, and the notes that stop, never the run, when
// memory for them runs out.
#pragma once

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "files/file_ops.h"
#include "ini/line_io.h"

namespace zevrin {

struct RegistrationReport {
  // Why a run left the target as it was.
  enum Reason {
    kNone,              // the target was replaced
    kMissingSource,
    kUnreadableSource,  // it exists but could not be opened or read whole
    kUtf16Source,
    kUnreadableTarget,
    kUtf16Target,
    kNotWritten,        // no space, no permission, a failed replacement
    kLockTimedOut,
    kChangedSource,     // its two reads gave different bytes, every time
    kChangedTarget,
    kOutOfMemory,       // the run could not get the memory it needed
  };

  // Whether to note every section and entry (costs memory per entry).
  bool detailed = false;
  Reason reason = kNone;
  std::string error;  // the system's words, where it gave any
  RewriteReport rewrite;
  // The vendor section names that the entries refer to, each once.
  std::vector<std::string> vendor_names;
  // Noting stopped for lack of memory; the run itself went on.
  bool notes_incomplete = false;

  // Records why the target stays as it is; false, for the caller to return.
  bool Refuse(Reason why, std::string words = "") {
    reason = why;
    error = std::move(words);
    return false;
  }
  // False, with the reason, when the source could not be opened.
  bool SourceOpened(const LineReader& source) {
    if (source.is_open()) return true;
    return Refuse(source.open_status() == platform::Status::kMissing ? kMissingSource : kUnreadableSource,
                  source.open_error());
  }
  // After a rewrite that did not replace the target: when nothing before
  // gave a reason, the lock's wait ran out, or the new version could not be
  // written or put in place.
  void ExplainRewrite(int replaced) {
    if (replaced || reason != kNone) return;
    reason = rewrite.status == platform::Status::kTimedOut ? kLockTimedOut : kNotWritten;
    error = rewrite.error;
  }
  // Runs `note` when the notes are kept.  The notes are for the log alone:
  // running out of memory for them ends the notes, never the run.
  template <typename Note>
  void Noting(Note&& note) {
    if (!detailed) return;
    try {
      note();
    } catch (const std::bad_alloc&) {
      StopNoting();
    }
  }
  void StopNoting() {
    detailed = false;
    notes_incomplete = true;
  }
};

}  // namespace zevrin
