// Windows paths held in texts, with the backslash as the only separator:
// composing, normalising and cutting at the last separator.
//
// A path is walked in the form the platform holds paths in
// (platform::PathForm: UTF-8 on Windows, the code page's bytes on POSIX),
// so that a backslash is only ever found where it is a character.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zevrin {

// Collapses runs of backslashes (keeping two in front of a network path),
// drops one trailing backslash and gives a bare drive colon its backslash.
void NormalizePath(std::string& path, platform::TextForm form = platform::PathForm());
// directory + "\" + name, both trimmed, normalised; an empty directory
// gives the trimmed name alone.
std::string JoinPath(const std::string& directory, const std::string& name,
                     platform::TextForm form = platform::PathForm());
// Everything before the last backslash; "" when there is none.
std::string DirectoryOf(const std::string& path, platform::TextForm form = platform::PathForm());

}  // namespace zevrin
