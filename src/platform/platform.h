// The one seam between Zevrin and the operating system.
//
// (Method names avoid the names that <windows.h> turns into macros.)
//
// Everything the engine asks of the system goes through `Env`: the program's
// own path, the temporary directory, directories, files as byte streams,
// file replacement, attributes and the pseudo-random generator.  The core
// holds Windows paths (backslash the only separator); the POSIX layer maps
// "\" to "/" at this boundary, so a POSIX file name that itself holds a
// backslash cannot be addressed.
//
// One implementation per platform (posix/posix_env.cpp, win32/win32_env.cpp)
// is chosen by the build.  Tests wrap the current Env with `EnvWrapper` to
// make any single call fail.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zevrin::platform {

// An open byte stream.  No translation of any kind: bytes as stored.
// Destroying a stream closes it and ignores the result; callers that rewrite
// a file call Close() and check it.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes into `buffer`.  Returns the count read, 0 at
  // the end of the file, or -1 on a read error.
  virtual long Read(char* buffer, std::size_t size) = 0;
  // Writes all `size` bytes or reports failure.
  virtual bool Write(const char* data, std::size_t size) = 0;
  // Hands buffered data to the operating system.
  virtual bool Flush() = 0;
  // Flushes and asks the operating system to put the bytes on disk.
  virtual bool Sync() = 0;
  virtual bool Close() = 0;
};

enum class OpenMode {
  kRead,         // must exist and be a regular file (a directory does not open)
  kWrite,        // created when missing, emptied when present
  kAppend,       // created when missing, kept, writing starts at its end
};

class Env {
 public:
  virtual ~Env() = default;

  // Full path of the running executable's real file, or "" on failure.
  virtual std::string ProgramPath() = 0;
  // The system's temporary directory, ending with "\", or "" on failure.
  virtual std::string TempDirectory() = 0;

  // Creates this one directory; false on any failure, an existing one included.
  virtual bool MakeDirectory(const std::string& path) = 0;
  // Copies `from` over `to` (replacing it); true when `to` holds the bytes.
  virtual bool CopyFileOver(const std::string& from, const std::string& to) = 0;
  virtual bool RemoveFile(const std::string& path) = 0;
  // Clears read-only and the like.  On POSIX: gives the owner write
  // permission when the file exists.
  virtual bool SetNormalAttributes(const std::string& path) = 0;
  // True when anything (file, directory, link) stands at the path.
  virtual bool PathExists(const std::string& path) = 0;

  // Opens without sharing restrictions.  nullptr when it does not open.
  virtual std::unique_ptr<File> Open(const std::string& path, OpenMode mode) = 0;
  // Creates a new, empty file that did not exist, never through a link
  // (POSIX O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600; Windows CREATE_NEW).
  // This is how a temporary name is reserved.
  virtual bool CreateExclusive(const std::string& path) = 0;

  // The path with every symbolic link resolved, when the file exists;
  // otherwise the path unchanged.
  virtual std::string FinalPath(const std::string& path) = 0;
  // Puts the finished file `replacement` in place of `target` in one step,
  // giving it what the old target had (permissions and owner on POSIX,
  // attributes on Windows), and makes the change durable.  `replacement`
  // must be in the target's directory, and the target must be the file
  // itself (FinalPath), never a link to it: a link is refused.  On failure
  // both files are as they were.
  virtual bool ReplaceFileAtomically(const std::string& replacement, const std::string& target) = 0;

  // The current time in whole seconds.
  virtual long long TimeInSeconds() = 0;
};

// The process-wide environment; SetEnv lets a test put a wrapper in place
// (pass nullptr to restore the platform's own).
Env& CurrentEnv();
void SetEnv(Env* env);

// Forwards every call to another Env, so a test double overrides only what
// it cares about.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  std::string ProgramPath() override { return target_.ProgramPath(); }
  std::string TempDirectory() override { return target_.TempDirectory(); }
  bool MakeDirectory(const std::string& p) override { return target_.MakeDirectory(p); }
  bool CopyFileOver(const std::string& f, const std::string& t) override { return target_.CopyFileOver(f, t); }
  bool RemoveFile(const std::string& p) override { return target_.RemoveFile(p); }
  bool SetNormalAttributes(const std::string& p) override { return target_.SetNormalAttributes(p); }
  bool PathExists(const std::string& p) override { return target_.PathExists(p); }
  std::unique_ptr<File> Open(const std::string& p, OpenMode m) override { return target_.Open(p, m); }
  bool CreateExclusive(const std::string& p) override { return target_.CreateExclusive(p); }
  std::string FinalPath(const std::string& p) override { return target_.FinalPath(p); }
  bool ReplaceFileAtomically(const std::string& r, const std::string& t) override { return target_.ReplaceFileAtomically(r, t); }
  long long TimeInSeconds() override { return target_.TimeInSeconds(); }

 protected:
  Env& target() { return target_; }

 private:
  Env& target_;
};

// ---- The active code page --------------------------------------------------
// Upper-casing and lead-byte classification, as the platform's CharUpperA and
// IsDBCSLeadByte do them for the active (ANSI) code page.

// Upper-cases a text in place; the length never changes and the trail byte
// of a double-byte character is never treated as a character of its own.
void UpperCaseInPlace(std::string& text);
// True when `byte` starts a double-byte character in the active code page.
bool IsLeadByte(unsigned char byte);
// True when the active code page has lead bytes at all (a fast path for the
// single-byte case).
bool HasLeadBytes();
// The active code page's number (1252, 932, 936, 949, 950, ...).
int ActiveCodePage();
// Makes `code_page` the active one, for tests.  Returns false when this
// platform cannot switch to it (Windows keeps its system code page).
bool SelectCodePage(int code_page);

// ---- Paths -------------------------------------------------------------------
// A path as the user wrote it for this system, in the core's form: on POSIX
// every "/" becomes "\"; on Windows it is unchanged.
std::string FromNativePath(const std::string& path);

// ---- Pseudo-random numbers ---------------------------------------------------
// The runtime's generator: values 0 to 32767.
void SeedRandom(unsigned seed);
int NextRandom();

}  // namespace zevrin::platform
