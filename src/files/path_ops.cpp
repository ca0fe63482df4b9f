/*
 * Cleans up, joins and cuts Windows paths purely as text; a joined path is normalised before it is
 * returned.
 */
#include "files/path_ops.h"

#include "platform/platform.h"
#include "text/text_ops.h"

namespace zevrin {

void NormalizePath(std::string& path, TextForm form) {
  const bool network = TextBefore(TrimText(path, form), "\\\\", form).empty();
  path = ReplaceRepeatedly(path, "\\\\", "\\", 1, form);
  if (network) path = "\\" + path;
  path = StripTrailing(path, "\\", form);
  // Must follow the strip, which has turned "C:\" into "C:"; the drive root gets its backslash
  // back here.
  if (ContainsText(path, ":", 1, form) && !ContainsText(path, ":\\", 1, form)) {
    path = ReplaceAll(path, ":", ":\\", 1, form);
  }
}

std::string JoinPath(const std::string& directory, const std::string& name, TextForm form) {
  std::string joined =
      directory.empty() ? TrimText(name, form) : TrimText(directory, form) + "\\" + TrimText(name, form);
  NormalizePath(joined, form);
  return joined;
}

std::string DirectoryOf(const std::string& path, TextForm form) {
  // Reversing makes the last backslash the first one found.
  return ReverseText(TextAfter(ReverseText(path, form), "\\", form), form);
}

}  // namespace zevrin
