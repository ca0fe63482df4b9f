// The options field's switches that are words of their own: /REMOVE, which
// makes a run a removal, and /EXITCODE, which makes its exit code tell the
// run's outcome.
#pragma once

#include <string>

namespace zevrin {

// True when the options field holds `word` (any letter case) as a word of
// its own: a token between blanks (space, tab) or the field's ends, outside
// every double-quoted "/LOG=" path.  Such a switch changes what the run does
// or reports, so it is never found inside another word or a path
// ("/REMOVED", "/LOG=C:\remove\x.log", "/LOG="C:\a /REMOVE\b.log"").
bool HasOptionWord(const std::string& options, const char* word);

inline bool HasRemoveOption(const std::string& options) { return HasOptionWord(options, "/REMOVE"); }
inline bool HasExitCodeOption(const std::string& options) { return HasOptionWord(options, "/EXITCODE"); }

}  // namespace zevrin
