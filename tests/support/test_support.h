// Helpers shared by the unit tests and the fuzzers: scratch directories,
// byte-exact file reading and writing, a directory listing, and guards that
// put an Env or a code page in place for a scope.  Paths given to the
// helpers are in the core's form (backslashes); they map them to the host's
// form themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zevrin::testing {

// `path` with every "\" made "/" (Windows takes both; POSIX only "/").
std::string ForwardSlashes(std::string path);
// The host's form of a core path: ForwardSlashes on POSIX, unchanged on
// Windows.
std::string NativePath(const std::string& core_path);

// Where a ScratchDir is made.
enum class ScratchIn {
  // The system's temporary directory.
  kTempDirectory,
  // TMPDIR when it is set, else tmpfs (/dev/shm) when the machine has one,
  // else the temporary directory: for work that makes and removes very
  // many files.  fuzz/run.sh gives each fuzzer its own TMPDIR, which it
  // removes even when a fuzzer stops without cleaning up.
  kMemory,
};

// A fresh, empty directory, removed with everything in it on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(ScratchIn where = ScratchIn::kTempDirectory);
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

// Names of the entries in a directory, sorted; none when it is missing.
std::vector<std::string> EntriesOf(const std::string& core_dir);

// Writes exactly `bytes`, creating the file's missing directories first.
// False when the file could not be written.
bool WriteBytes(const std::string& core_path, std::string_view bytes);
// Writes a run's files into `dir`: `source` as source.ini and, unless
// nullopt, `target` at `target_name`; returns the target's path.
std::string WriteRunFiles(const ScratchDir& dir, const std::string& source,
                          const std::optional<std::string>& target, const std::string& target_name);
// The whole file; "<missing>" when it cannot be read.
std::string ReadBytes(const std::string& core_path);
// True when anything (a dangling link too) stands at the path.
bool Exists(const std::string& core_path);
// Removes a file or an empty directory, if there is one.
void Remove(const std::string& core_path);

// The name of a work file drawn as number `n`: five digits, leading zeros
// kept.
std::string FiveDigits(int n);

// Bytes that a text-mode copy would change: line ends, end-of-file mark,
// zero and high bytes.
extern const std::string kAwkwardBytes;
// A large text with a pattern that shows any lost, doubled or reordered block.
std::string LargeBytes(std::size_t size);

#ifndef _WIN32
// Keeps an environment variable's value and puts it back (or removes the
// variable again) on destruction; Set changes it meanwhile, nullopt
// removing it.
class ScopedVariable {
 public:
  explicit ScopedVariable(std::string name);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
};
#endif

// Puts an Env in place for the lifetime of the object, then the platform's
// own again.  This is how a test installs a double: the double itself is a
// plain platform::EnvWrapper subclass.
class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env& env) { platform::SetEnv(&env); }
  ~ScopedEnv() { platform::SetEnv(nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Puts the code page that was active on construction back on destruction.
// Given a code page, also makes it active; selected() says whether that
// worked (Windows keeps its system code page).
class ScopedCodePage {
 public:
  ScopedCodePage() : saved_(platform::ActiveCodePage()) {}
  explicit ScopedCodePage(int code_page) : ScopedCodePage() {
    selected_ = platform::SelectCodePage(code_page);
  }
  ~ScopedCodePage() { platform::SelectCodePage(saved_); }
  ScopedCodePage(const ScopedCodePage&) = delete;
  ScopedCodePage& operator=(const ScopedCodePage&) = delete;
  bool selected() const { return selected_; }

 private:
  int saved_;
  bool selected_ = false;
};

}  // namespace zevrin::testing
