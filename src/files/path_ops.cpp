#include "files/path_ops.h"

#include "platform/platform.h"
#include "text/text_ops.h"

namespace zevrin {

void NormalizePath(std::string& path) {
  const bool network = TextBefore(TrimText(path), "\\\\").empty();
  path = ReplaceRepeatedly(path, "\\\\", "\\", 1);
  if (network) path = "\\" + path;
  path = StripTrailing(path, "\\");
  if (ContainsText(path, ":", 1) && !ContainsText(path, ":\\", 1)) {
    path = ReplaceAll(path, ":", ":\\", 1);
  }
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  std::string joined = directory.empty() ? TrimText(name) : TrimText(directory) + "\\" + TrimText(name);
  NormalizePath(joined);
  return joined;
}

std::string DirectoryOf(const std::string& path) {
  return ReverseText(TextAfter(ReverseText(path), "\\"));
}

std::string ProgramPath() { return platform::CurrentEnv().ProgramPath(); }

std::string ProgramDirectory() { return DirectoryOf(ProgramPath()); }

std::string TempDirectory() { return platform::CurrentEnv().TempDirectory(); }

}  // namespace zevrin
