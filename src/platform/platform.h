// The one seam between Zevrin and the operating system.
//
// (Method names avoid the names that <windows.h> turns into macros.)
//
// Everything the engine asks of the system goes through `Env`: the program's
// own path and files beside it, the temporary directory, directories, files
// as byte streams, the locked replacement of a file, and attributes.  The core
// holds Windows paths (backslash the only separator) in the platform's form
// (PathForm): UTF-8 on Windows, which the Win32 layer hands the system in
// UTF-16; the bytes given on POSIX, whose layer maps "\" to "/" at this
// boundary, so that a POSIX file name that itself holds a backslash cannot
// be addressed.  Every path that Env takes or gives is in that form.  Paths that the system itself returns (a
// link's target, the program's directory) stay inside the platform layer in
// the system's own form and are never mapped or parsed again.
//
// One implementation per platform (posix/posix_env.cpp, win32/win32_env.cpp)
// is chosen by the build.  Tests wrap the current Env with `EnvWrapper` to
// make any single call fail.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zevrin::platform {

// What opening or examining a path found.  Only kMissing means that there
// is nothing at the path; every other failure is a reason to change nothing.
enum class Status {
  kOk,
  kMissing,     // not found: ENOENT, ENOTDIR; ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
  kNotRegular,  // it exists but is a directory, a device, a socket (POSIX reads FIFOs)
  kFailed,      // it may exist but cannot be reached: permission, sharing, a lock, I/O
  kTimedOut,    // another run kept the lock for longer than the wait
};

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
  // Goes back to the first byte for another read; false for a stream that
  // cannot be read again (a pipe, a FIFO).
  virtual bool Rewind() = 0;
  // The system's words for the last call that failed ("" when none did).
  virtual std::string ErrorText() const { return ""; }
  // The file's identity on its volume, "" when unknown: POSIX st_dev and
  // st_ino, Windows the volume serial number and the file index.  Two open
  // files with one identity are one file, however their paths are spelled.
  virtual std::string Identity() const { return ""; }
};

// The result of an open: the file, or why there is none.
struct Opened {
  std::unique_ptr<File> file;
  Status status = Status::kFailed;
  std::string error;  // the system's words for a failure, for a log
  long long size = -1;  // of a regular file that opened; -1 when unknown
  // A log's first bytes (up to three), where Env::OpenLog reads them: how
  // an existing log is encoded.
  std::string start;
  // Env::OpenLog: whether the file holds the log's lock.
  bool locked = false;

  explicit operator bool() const { return file != nullptr; }
  File* operator->() const { return file.get(); }
  File& operator*() const { return *file; }
};

enum class OpenMode {
  kRead,    // a regular file or, on POSIX, a FIFO; never created
  kWrite,   // created when missing, emptied when present
  kAppend,  // created when missing, kept, writing starts at its end
};

// The replacement of one file by a new version, made by Env::BeginReplacement.
// It holds the run's lock on the file from its creation to its destruction,
// and works on the file that the path named when it was made (after links),
// as the system resolved it, so that nothing of the path is parsed again.
//
// Use: OpenCurrent to read the old content, CreateWork for the new one,
// write it through the returned file, Flush and Sync it, KeepProperties,
// close the old content, then PutInPlace.  Destroying the object releases
// the lock, closes and deletes every work file that was not put in place
// (except one that KeptWork names), and removes the folders it made for a
// file that was never put in place, where they are empty.
class Replacement {
 public:
  virtual ~Replacement() = default;
  // The file's current content; status kMissing when there is none yet.
  virtual Opened OpenCurrent() = 0;
  // Creates the work file `name` (a bare name) in the directory of the file
  // to be replaced, exclusively and never through a link (POSIX
  // O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600; Windows CREATE_NEW), open for
  // writing.  nullptr when the name is taken or creation fails.  The
  // Replacement owns the file; it stays valid until PutInPlace or the end.
  virtual File* CreateWork(const std::string& name) = 0;
  // A private scratch file for bytes that must be read twice, created like
  // a work file and gone from the directory by the time it is closed.
  virtual Opened CreateScratch(const std::string& name) = 0;
  // Gives the work file what the old file had: owner and group, then the
  // mode with owner write added, the ACL (or none, in place of the one the
  // folder passed on), extended attributes and the inode flags that say
  // how the file is kept, where the process may set them (POSIX); owner,
  // group and DACL, and the SACL where the process holds the privilege
  // (Windows, through the work file's handle).  A file created new gets
  // what a new file gets there: 0666 less the umask, or as the folder's
  // default ACL says (POSIX); what its folder passes on (Windows).
  virtual bool KeepProperties() = 0;
  // Puts the work file, which the caller has flushed and synced, in place
  // of the old file in one step, then closes it and makes the change
  // durable (POSIX: rename while the name still holds the file written,
  // and the file's name still the old file, unchanged, or still nothing,
  // then fsync of the directory; Windows: the old file's attributes made
  // normal, then MoveFileEx with write-through, then a flush of the folder).  On failure the old file
  // is as it was, its attributes included.
  virtual bool PutInPlace() = 0;
  // The system's words for why PutInPlace failed; "" when it did not.
  virtual std::string ErrorText() const { return ""; }
  // After a failed PutInPlace: true when someone else saved the file since
  // OpenCurrent (in place, or a new file at its name; or made it, where it
  // was missing), so that the new version was made from another one and
  // was not put in place.
  virtual bool Changed() const { return false; }
  // After a failed PutInPlace: the path of the work file, which holds the
  // new version and is kept, when the old file was there at the start but
  // is no longer at its name (its work file may be the only copy left);
  // "" otherwise.
  virtual std::string KeptWork() const { return ""; }
};

struct Begun {
  std::unique_ptr<Replacement> replacement;
  Status status = Status::kFailed;
  std::string error;

  explicit operator bool() const { return replacement != nullptr; }
  Replacement* operator->() const { return replacement.get(); }
};

class Env {
 public:
  virtual ~Env() = default;

  // Full path of the running executable's real file, or "" on failure.
  virtual std::string ProgramPath() = 0;
  // Opens `name` in the directory of the executable's real file for
  // reading.  The directory is the one the program started from, fixed
  // before anything can wait, and used as the system gives it.  A name
  // missing there is kMissing only while nothing says it went with the
  // program: POSIX holds a descriptor of the directory, opened when the Env
  // is made (found through /proc, or where that fails from the name that
  // started the program), and gives kFailed when the program's own file is
  // no longer at its name (replaced or removed since the start) or its
  // folder could not be found; Windows holds the directory open from the
  // same moment and gives kFailed when the program's path is unknown or the
  // directory is gone.
  virtual Opened OpenBesideProgram(const std::string& name) = 0;
  // The system's temporary directory, ending with "\", or "" on failure.
  virtual std::string TempDirectory() = 0;

  // Creates this one directory; false on any failure, an existing one included.
  virtual bool MakeDirectory(const std::string& path) = 0;
  virtual bool RemoveFile(const std::string& path) = 0;

  // Opens without sharing restrictions.  A file that another process holds
  // is tried again for about two seconds.
  virtual Opened Open(const std::string& path, OpenMode mode) = 0;
  // Creates a new, empty file that did not exist, never through a link
  // (POSIX O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600; Windows CREATE_NEW), and
  // returns it open for writing.  This is how a name is reserved.
  virtual Opened CreateExclusive(const std::string& path) = 0;
  // Opens the run's log for appending: never through a link (on Windows, a
  // reparse point) at its last component, never blocking (POSIX O_NONBLOCK),
  // and only a regular file, created when missing.  kNotRegular for a link,
  // a FIFO, a device or a directory.  Where paths are UTF-8 (Windows), the
  // log's size and first bytes come with it (Opened::size, Opened::start).
  //
  // The file comes holding the log's lock (Opened::locked), taken before
  // its size and first bytes are read and released when it is closed, so
  // that runs appending at once write their blocks one after the other,
  // each whole however many writes it takes.  Only runs take this lock: it
  // stops no one from opening, reading or writing the log (POSIX: an flock
  // on the log's descriptor; Windows: LockFileEx on the one byte at offset
  // 2^62, which no log reaches, since the system enforces such locks).  A
  // holder is waited for up to `lock_wait_ms`; then, or at once where the
  // file cannot be locked, the file comes without the lock.  A failure
  // leaves nothing open and no lock held, but may leave the log made, empty.
  virtual Opened OpenLog(const std::string& path, int lock_wait_ms) = 0;
  // True when `path` is, or would be made as, one of the files of a run on
  // `of`: the file that `of` names (links followed) by any spelling, a link
  // to a folder or a hard link, or the lock file beside it; as they stand
  // now, whether they exist or not.  A log is never opened where this holds.
  virtual bool IsRunFile(const std::string& path, const std::string& of) = 0;

  // Resolves `path` (links followed), waits up to `lock_wait_ms` for the
  // exclusive right to replace the file it names, and checks that this file
  // is a regular file or missing.  The folders that are to hold a missing
  // file are made, before the replacement needs them (POSIX: here, for the
  // lock file beside the file; Windows: here too, for the lock file beside
  // the file; both remove them again while empty when nothing is put in
  // them); none for a path that names a device.  Concurrent runs on one
  // file, in this and other processes, take turns; the system releases the
  // lock when a process dies (POSIX: an flock on the lock file, which its
  // holder removes; only a killed holder leaves it, and the next run takes
  // it).  kTimedOut only when one holder kept the lock for `lock_wait_ms`
  // without handing it on; otherwise fails with kNotRegular or kFailed.
  virtual Begun BeginReplacement(const std::string& path, int lock_wait_ms) = 0;

  // The current time in whole seconds.
  virtual long long TimeInSeconds() = 0;
};

// The process-wide environment.  A global, not a parameter: the run has one
// system beneath it, every layer reaches it, and threading it through every
// text and file operation would change the operations' signatures for the
// sake of tests alone.  SetEnv lets a test put a wrapper in place (pass
// nullptr to restore the platform's own; tests use ScopedEnv).
Env& CurrentEnv();
void SetEnv(Env* env);

// Forwards every call to another Env, so a test double overrides only what
// it cares about.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  std::string ProgramPath() override { return target_.ProgramPath(); }
  Opened OpenBesideProgram(const std::string& n) override { return target_.OpenBesideProgram(n); }
  std::string TempDirectory() override { return target_.TempDirectory(); }
  bool MakeDirectory(const std::string& p) override { return target_.MakeDirectory(p); }
  bool RemoveFile(const std::string& p) override { return target_.RemoveFile(p); }
  Opened Open(const std::string& p, OpenMode m) override { return target_.Open(p, m); }
  Opened CreateExclusive(const std::string& p) override { return target_.CreateExclusive(p); }
  Opened OpenLog(const std::string& p, int w) override { return target_.OpenLog(p, w); }
  bool IsRunFile(const std::string& p, const std::string& o) override { return target_.IsRunFile(p, o); }
  Begun BeginReplacement(const std::string& p, int w) override { return target_.BeginReplacement(p, w); }
  long long TimeInSeconds() override { return target_.TimeInSeconds(); }

 protected:
  Env& target() { return target_; }

 private:
  Env& target_;
};

// ---- The active code page --------------------------------------------------
// Upper-casing and lead-byte classification, as the platform's CharUpperA and
// IsDBCSLeadByte do them for the active (ANSI) code page.  The active code
// page is process-wide state, as it is on Windows: every text operation
// depends on it.  On POSIX it comes from the locale's character set once and
// only tests change it.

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
// Converts UTF-16 text to the active code page (Windows: the ANSI code page,
// without best-fit substitutes; POSIX: the locale's character set).  False,
// with `out` unspecified, when a character has no form there or the text
// holds a lone surrogate.
bool Utf16ToActiveCodePage(const std::u16string& text, std::string& out);

// Converts text in the active code page to UTF-16 (Windows: the ANSI code
// page; POSIX: the locale's character set).  A byte that is no character
// there becomes a substitute; the result is for showing, never for naming.
std::u16string ActiveCodePageToUtf16(const std::string& text);

// ---- Paths -------------------------------------------------------------------
// How a text's bytes make characters: by the active code page (file
// contents everywhere, and POSIX paths, which are the bytes given), or as
// UTF-8 (paths and the command line on Windows, which hold every name that
// Windows can hold).  In UTF-8 every byte below 0x80 is a character of its
// own, so no character outside ASCII is ever taken for a separator, a quote
// or a slash, and only ASCII letters have case.
enum class TextForm { kCodePage, kUtf8 };

// The form in which this platform hands the core its command line and
// every path: Windows kUtf8, POSIX kCodePage.
TextForm PathForm();

// A path as the user wrote it for this system, in the core's form: on POSIX
// every "/" becomes "\"; on Windows it is unchanged.
std::string FromNativePath(const std::string& path);

// UTF-16 as UTF-8.  A lone surrogate, which Windows allows in a name, is
// written as the three bytes it would have as a character (as WTF-8 does),
// so that every UTF-16 text has a form and converts back to itself.
std::string Utf16ToUtf8(std::u16string_view text);
// The reverse of Utf16ToUtf8; false when `text` is not of that form.
bool Utf8ToUtf16(std::string_view text, std::u16string& out);

// ---- Lock files ---------------------------------------------------------------
// The lock file beside a file is named after it: its name and kLockSuffix.
// A name too long for that (over `longest` units with the suffix) keeps its
// first units, then "~" and 16 hex digits of a hash of the whole name, then
// the suffix: `longest` units in all, the same in every process.  The wide
// form never cuts a surrogate pair.
inline constexpr char kLockSuffix[] = ".zevrin-lock";
std::string LockFileName(std::string_view name, std::size_t longest);
std::wstring LockFileName(std::wstring_view name, std::size_t longest);

// ---- Pseudo-random numbers ---------------------------------------------------
// The runtime's generator: values 0 to 32767, the same sequence on every
// platform for one seed.  Its state is process-wide, as the C runtime's is;
// every request for a work file name seeds it afresh from the time.
void SeedRandom(unsigned seed);
int NextRandom();

// 64 bits that differ from run to run and cannot be foreseen from outside
// the process (the system's random source where it has one, else the clock,
// the process id and addresses), for keying hash tables.
unsigned long long UnforeseenSeed();

}  // namespace zevrin::platform
