// The options field's /REMOVE switch, which makes a run a removal.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zevrin {

// True when the options field holds "/REMOVE" (any letter case) as a word
// of its own: a token between blanks (space, tab) or the field's ends,
// outside every double-quoted "/LOG=" path.  A removal takes registrations
// out, so its switch is never found inside another word or a path
// ("/REMOVED", "/LOG=C:\remove\x.log", "/LOG="C:\a /REMOVE\b.log"").
// The field is walked in the form of the command line (platform::PathForm).
bool HasRemoveOption(const std::string& options, platform::TextForm form = platform::PathForm());

}  // namespace zevrin
