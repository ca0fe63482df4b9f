// The options field's switches that are words of their own: /REMOVE, which
// makes a run a removal, and /EXITCODE, which makes its exit code tell the
// run's outcome.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zevrin {

// True when the options field holds `word` (any letter case) as a word of
// its own: a token between blanks (space, tab) or the field's ends, outside
// every double-quoted "/LOG=" path.  Such a switch changes what the run does
// or reports, so it is never found inside another word or a path
// ("/REMOVED", "/LOG=C:\remove\x.log", "/LOG="C:\a /REMOVE\b.log"").
// The field is walked in the form of the command line (platform::PathForm).
bool HasOptionWord(const std::string& options, const char* word, platform::TextForm form = platform::PathForm());

inline bool HasRemoveOption(const std::string& options, platform::TextForm form = platform::PathForm()) {
  return HasOptionWord(options, "/REMOVE", form);
}
inline bool HasExitCodeOption(const std::string& options, platform::TextForm form = platform::PathForm()) {
  return HasOptionWord(options, "/EXITCODE", form);
}

}  // namespace zevrin
