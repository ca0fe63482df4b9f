// Small helpers shared by the unit tests: a scratch directory per test and
// byte-exact file reading and writing.  Paths given to the helpers are in the
// core's form (backslashes); they map them to the host's form themselves.
#pragma once

#include <string>
#include <vector>

namespace zevrin::testing {

// The host's form of a core path ("\" becomes "/" on POSIX).
std::string NativePath(const std::string& core_path);

// A fresh, empty directory, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The directory in the core's form, without a trailing separator.
  const std::string& path() const { return path_; }
  // `name` joined to the directory, in the core's form.
  std::string File(const std::string& name) const { return path_ + "\\" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

void WriteBytes(const std::string& core_path, const std::string& bytes);
// The whole file; "<missing>" when it cannot be read.
std::string ReadBytes(const std::string& core_path);
bool Exists(const std::string& core_path);

}  // namespace zevrin::testing
