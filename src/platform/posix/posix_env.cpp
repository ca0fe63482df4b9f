// The POSIX implementation of the platform layer.  Core paths use "\" as
// their only separator; every path is mapped to "/" here before it reaches a
// system call, so a POSIX name that itself holds a backslash cannot be
// addressed.  What the system returns (a link's text, the program's own
// path) stays in its own form and is never mapped again.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace zevrin::platform {
namespace {

// Only a backslash that is a character of its own is a separator: in a
// double-byte code page it may be the trail byte of another character.
std::string ToNative(std::string path) {
  const bool lead_bytes = HasLeadBytes();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (lead_bytes && IsLeadByte(static_cast<unsigned char>(path[i])) && i + 1 < path.size()) {
      ++i;
    } else if (path[i] == '\\') {
      path[i] = '/';
    }
  }
  return path;
}

Status StatusOf(int error) {
  return (error == ENOENT || error == ENOTDIR) ? Status::kMissing : Status::kFailed;
}

Opened Failure(Status status, int error) {
  Opened result;
  result.status = status;
  result.error = ::strerror(error);
  return result;
}

Opened NotRegular() {
  Opened result;
  result.status = Status::kNotRegular;
  result.error = "not a regular file";
  return result;
}

int RetryOpenAt(int dir, const std::string& native, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, native.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int RetryOpen(const std::string& native, int flags, mode_t mode = 0) {
  return RetryOpenAt(AT_FDCWD, native, flags, mode);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string IdentityOf(const struct stat& info) {
  return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

std::string IdentityOf(int fd) {
  struct stat info;
  return fd >= 0 && ::fstat(fd, &info) == 0 ? IdentityOf(info) : "";
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- Cleaning up on a terminating signal --------------------------------------
// SIGTERM, SIGINT, SIGHUP and SIGQUIT remove the files that a replacement
// has made (its work file and its lock file) and then end the process as
// the signal would have.  The handler reads only what is published here:
// a directory descriptor and bare names in fixed arrays, each behind a flag
// that is set only once its name is whole.  The code that changes a slot
// holds the signals back while it does.

constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

struct CleanupSlot {
  std::atomic<int> dir{-1};
  std::atomic<bool> has_work{false};
  std::atomic<bool> has_lock{false};
  char work[NAME_MAX + 1] = "";
  char lock[NAME_MAX + 1] = "";
};

// One per replacement alive at once; a run has one, tests a few.
CleanupSlot g_cleanup[8];

extern "C" void RemoveRunFilesAndEnd(int signal_number) {
  const int saved = errno;
  for (CleanupSlot& slot : g_cleanup) {
    const int dir = slot.dir.load();
    if (dir < 0) continue;
    if (slot.has_work.load()) ::unlinkat(dir, slot.work, 0);
    if (slot.has_lock.load()) ::unlinkat(dir, slot.lock, 0);
  }
  errno = saved;
  // The handler was reset to the default when it was entered, and the
  // signal is held back until it returns: then it ends the process.
  ::raise(signal_number);
}

void InstallCleanupHandlers() {
  for (int signal_number : kCleanupSignals) {
    struct sigaction old;
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup
    struct sigaction action {};
    action.sa_handler = RemoveRunFilesAndEnd;
    ::sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) ::sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Holds the cleanup signals back for its lifetime, so that a name is never
// made without being published, nor handed on while still published.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal_number : kCleanupSignals) ::sigaddset(&set, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Copies a bare name into a slot's array; false when it does not fit.
bool Publish(char (&to)[NAME_MAX + 1], std::atomic<bool>& flag, const std::string& name) {
  flag.store(false);
  if (name.size() > NAME_MAX) return false;
  std::memcpy(to, name.c_str(), name.size() + 1);
  flag.store(true);
  return true;
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  long Read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) return Noted(-1L);
    }
  }
  bool Write(const char* data, std::size_t size) override { return Noted(WriteAll(fd_, data, size)); }
  // Nothing is buffered at this level.
  bool Flush() override { return fd_ >= 0; }
  bool Sync() override { return Noted(::fsync(fd_) == 0); }
  bool Close() override {
    int fd = fd_;
    fd_ = -1;
    return Noted(fd >= 0 && ::close(fd) == 0);
  }
  bool Rewind() override { return Noted(::lseek(fd_, 0, SEEK_SET) == 0); }
  std::string ErrorText() const override { return error_; }
  std::string Identity() const override { return IdentityOf(fd_); }

  int fd() const { return fd_; }

 private:
  template <typename Result>
  Result Noted(Result result) {
    if (!result || result == Result(-1)) error_ = ::strerror(errno);
    return result;
  }

  int fd_;
  std::string error_;
};

Opened Wrap(int fd) {
  Opened result;
  result.file = std::make_unique<PosixFile>(fd);
  result.status = Status::kOk;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) result.size = static_cast<long long>(info.st_size);
  return result;
}

// Opens a file to read it: a regular file or a FIFO.  A FIFO is opened the
// blocking way, as any reader would open it; anything else that is not a
// regular file (a directory, a device, a socket) is not opened at all, as
// opening a device can have effects of its own.
Opened OpenForReadingAt(int dir, const std::string& native) {
  struct stat info;
  if (::fstatat(dir, native.c_str(), &info, 0) != 0) return Failure(StatusOf(errno), errno);
  if (S_ISFIFO(info.st_mode)) {
    int fd = RetryOpenAt(dir, native, O_RDONLY | O_NOCTTY);
    return fd < 0 ? Failure(StatusOf(errno), errno) : Wrap(fd);
  }
  if (!S_ISREG(info.st_mode)) return NotRegular();
  // Non-blocking in case the name was swapped for a device in between.
  int fd = RetryOpenAt(dir, native, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure(StatusOf(errno), errno);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return NotRegular();
  }
  return Wrap(fd);
}

Opened OpenForReading(const std::string& native) { return OpenForReadingAt(AT_FDCWD, native); }

std::string ParentOf(const std::string& native) {
  std::size_t slash = native.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

std::string NameOf(const std::string& native) {
  std::size_t slash = native.rfind('/');
  return slash == std::string::npos ? native : native.substr(slash + 1);
}

// Follows a chain of links by hand, so that a link whose file is missing
// still names the file that a replacement creates.  The texts of the links
// are used as the system gives them.
std::string ResolveLinks(std::string native) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(native.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
    ssize_t length = ::readlink(native.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) break;
    std::string link(buffer.data(), static_cast<std::size_t>(length));
    native = (link.front() == '/') ? link : ParentOf(native) + "/" + link;
  }
  return native;
}

void SyncDirectory(const std::string& native) {
  int fd = RetryOpen(native, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Makes the directory and every missing one above it, from the top, one
// after the other (never by recursion: a path may hold thousands), and
// syncs each new one into its parent, so that the file made in the last
// one can be found after a power loss.  The ones made here are added to
// `made`, top first.
bool MakeMissingDirectories(const std::string& native, std::vector<std::string>& made) {
  std::vector<std::string> missing;  // deepest first
  for (std::string at = native;;) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) break;
      errno = ENOTDIR;
      return false;
    }
    if (errno != ENOENT) return false;
    missing.push_back(at);
    const std::string parent = ParentOf(at);
    if (parent == at || parent == "." || parent == "/") break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // another run made it meanwhile
      return false;
    }
    made.push_back(*folder);
    SyncDirectory(ParentOf(*folder));
  }
  return true;
}

// Removes again, deepest first, the folders that a run made and then did
// not need; one that is no longer empty (another run's file) stays, and so
// do the ones above it.
void RemoveMadeDirectories(std::vector<std::string>& made) {
  while (!made.empty() && ::rmdir(made.back().c_str()) == 0) {
    SyncDirectory(ParentOf(made.back()));
    made.pop_back();
  }
  made.clear();
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Errors that mean "the process may not set this here", not a fault.
bool IsNotPermitted(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

// Copies every extended attribute of `from` to `to`, the POSIX ACL
// (system.posix_acl_access) among them.  False only on a real I/O fault.
bool CopyExtendedAttributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return IsNotPermitted(errno);
  if (size == 0) return true;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return IsNotPermitted(errno);
  std::vector<char> value;
  for (const char* name = names.data(); name < names.data() + size; name += ::strlen(name) + 1) {
    ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;  // gone meanwhile, or not ours to read
    value.resize(static_cast<std::size_t>(length) + 1);
    length = ::fgetxattr(from, name, value.data(), value.size());
    if (length < 0) continue;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0 &&
        !IsNotPermitted(errno)) {
      return false;
    }
  }
  return true;
}

constexpr int kLockPollMicroseconds = 20 * 1000;

long long MonotonicMicroseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The lock file beside a file: its name with ".zevrin-lock".  A name too
// long for that keeps its first bytes and a hash of the whole name.
std::string LockNameOf(const std::string& name) {
  static const std::string kSuffix = ".zevrin-lock";
  if (name.size() + kSuffix.size() <= NAME_MAX) return name + kSuffix;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char byte : name) hash = (hash ^ byte) * 1099511628211ull;
  char hex[20];
  std::snprintf(hex, sizeof hex, "~%016llx", static_cast<unsigned long long>(hash));
  return name.substr(0, NAME_MAX - kSuffix.size() - 17) + hex + kSuffix;
}

// Which lock file the name holds at this moment, "" for none: a file made
// anew gets a new change time even where its inode number is reused, so a
// new token means that the lock has changed hands.
std::string LockTokenAt(int dir, const std::string& lock_name) {
  struct stat info;
  if (::fstatat(dir, lock_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return "";
  return IdentityOf(info) + ":" + std::to_string(static_cast<long long>(info.st_ctim.tv_sec)) + "." +
         std::to_string(static_cast<long long>(info.st_ctim.tv_nsec));
}

struct LockResult {
  Status status = Status::kFailed;
  std::string error;
  bool folder_gone = false;  // the folder was removed meanwhile: begin again
};

// A cleanup slot for one replacement, claimed before its lock is taken so
// that the lock file is published in the same step that locks it.
CleanupSlot* ClaimCleanupSlot() {
  for (CleanupSlot& candidate : g_cleanup) {
    int free = -1;
    if (candidate.dir.compare_exchange_strong(free, -2)) return &candidate;
  }
  return nullptr;
}

void ReleaseCleanupSlot(CleanupSlot* slot) {
  if (!slot) return;
  slot->has_work.store(false);
  slot->has_lock.store(false);
  slot->dir.store(-1);
}

// Errors of flock that mean that the file system cannot lock at all (an NFS
// mount without its lock service, some FUSE file systems), not that the
// lock is held.
bool CannotLock(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL ||
         error == EBADF;
}

// The mode that marks a lock file held by exclusive creation alone, on a
// file system where flock fails: a run that can flock it must still not
// take it from its holder.  A lock file of the flock kind has 0600, which
// makes a file left by a killed holder one that the next run takes at once.
constexpr mode_t kCreatedLockMode = 0400;
constexpr mode_t kFlockLockMode = 0600;

// Removes the lock file at its name when it is still the file `info`
// describes (the one this run made), and never a file of someone else's.
void RemoveLockFile(int dir, const std::string& lock_name, const struct stat& info) {
  struct stat named;
  if (::fstatat(dir, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(info, named) &&
      named.st_size == 0) {
    ::unlinkat(dir, lock_name.c_str(), 0);
  }
}

// Takes the lock file `lock_name` in `dir`, created when missing with mode
// 0600 and never through a link, so that only those who may write in the
// folder (or own the file) can open it, let alone lock it.  It is opened
// for reading and writing (an NFS server grants an exclusive flock only
// then), for reading alone where that is all this process may do.  The
// lock is held only while the name still holds the locked file: its holder
// unlinks it before it lets go, and a run killed without that leaves a file
// that the next run simply takes.  Where flock cannot lock at all, the lock
// is the exclusive creation of the name (as git's lockfile is): the run
// that made the file holds it, marks it with mode 0400 and removes it when
// done; others wait while it stands, and one that stands unchanged for the
// whole wait is taken for a killed holder's: it is removed and the name
// made anew.  The wait gives up only when one flock holder keeps the lock
// for `bound_us` without handing it on.  Once locked, the file is published
// in `slot` (when there is one) for the signal handler.  On every failure
// the lock file is gone again if this call made it.
LockResult TakeLockFile(int dir, const std::string& lock_name, long long bound_us, CleanupSlot* slot, int& locked) {
  LockResult result;
  long long deadline = MonotonicMicroseconds() + bound_us;
  std::string holder = LockTokenAt(dir, lock_name);
  bool created_holder = false;  // the file standing there is held by its creation
  for (;;) {
    {
      // A lock file made and locked here is published before a signal can
      // end the process; one that someone else holds is theirs.
      SignalsHeld held;
      constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
      bool made = true;
      // Made with the mark, which a holder by flock takes off at once: a
      // run that looks in between waits, as for a holder by creation.
      int fd = RetryOpenAt(dir, lock_name, O_RDWR | O_CREAT | O_EXCL | kFlags, kCreatedLockMode);
      if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = RetryOpenAt(dir, lock_name, O_RDWR | kFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
          fd = RetryOpenAt(dir, lock_name, O_RDONLY | kFlags);
        }
        if (fd < 0 && errno == ENOENT) continue;  // let go of meanwhile: make it anew
      } else if (fd < 0 && errno == ENOENT) {
        result.folder_gone = true;
        result.error = ::strerror(errno);
        return result;
      }
      // A file of another user's that this process may not open is waited
      // for like a lock held: it goes when its holder lets go.  A folder in
      // which it cannot be made at all ends the wait at once.
      struct stat there;
      if (fd < 0 && (errno != EACCES || ::fstatat(dir, lock_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)) {
        if (errno == ENOENT) errno = EACCES;
        result.error = std::string("the lock file could not be opened: ") + ::strerror(errno);
        return result;
      }
      if (fd >= 0) {
        struct stat info, named;
        // A lock file is always empty; a file with bytes at its name (a
        // target of that name) is not ours to lock, let alone remove.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
          ::close(fd);
          result.error = "the lock file's name holds something else";
          return result;
        }
        int taken;
        int flock_error = 0;
        for (int tries = 0;; ++tries) {
          do {
            taken = ::flock(fd, LOCK_EX | LOCK_NB);
          } while (taken != 0 && errno == EINTR);
          flock_error = taken == 0 ? 0 : errno;
          // A lock file made just now is flocked by others only for a
          // moment: they let go of it as soon as they see its mark.
          if (taken == 0 || flock_error != EWOULDBLOCK || !made || tries == 100) break;
          ::usleep(1000);
        }
        if (taken != 0 && flock_error == EWOULDBLOCK && made) {
          // Never left standing with its mark and no holder.
          RemoveLockFile(dir, lock_name, info);
          ::close(fd);
          continue;
        }
        const bool by_creation = taken != 0 && CannotLock(flock_error);
        if (taken != 0 && flock_error != EWOULDBLOCK && !by_creation) {
          if (made) RemoveLockFile(dir, lock_name, info);
          ::close(fd);
          result.error = ::strerror(flock_error);
          return result;
        }
        // Ours when this open made it and flock cannot lock; when flock
        // locked it, it is ours unless its holder made it by creation.
        created_holder = !made && (by_creation || (info.st_mode & 0777) == kCreatedLockMode);
        bool ours = by_creation ? made : taken == 0 && (made || (info.st_mode & 0777) != kCreatedLockMode);
        if (ours && made && ::fchmod(fd, by_creation ? kCreatedLockMode : kFlockLockMode) != 0) {
          RemoveLockFile(dir, lock_name, info);
          ::close(fd);
          result.error = std::string("the lock file could not be marked: ") + ::strerror(errno);
          return result;
        }
        // Still the file at the name: its holder before us may have
        // removed it as it let go, and another run made a new one.
        if (ours && ::fstatat(dir, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(info, named)) {
          if (slot) {
            Publish(slot->lock, slot->has_lock, lock_name);
            slot->dir.store(dir);
          }
          locked = fd;
          result.status = Status::kOk;
          return result;
        }
        ::close(fd);
        if (ours) continue;  // take the new one at once
      }
    }
    const long long now = MonotonicMicroseconds();
    const std::string current = LockTokenAt(dir, lock_name);
    if (current != holder) {
      holder = current;
      deadline = now + bound_us;
    }
    if (now >= deadline) {
      if (created_holder) {
        // Left by a holder that was killed: no flock goes with it.
        if (LockTokenAt(dir, lock_name) == holder) ::unlinkat(dir, lock_name.c_str(), 0);
        created_holder = false;
        continue;
      }
      result.status = Status::kTimedOut;
      result.error = "another run held the lock";
      return result;
    }
    ::usleep(kLockPollMicroseconds);
  }
}

// The lock is the lock file of the file to be replaced (TakeLockFile); the
// replacement works through a descriptor of the folder that holds both.
class PosixReplacement : public Replacement {
 public:
  PosixReplacement(int dir, std::string name, std::string lock_name, int lock, std::vector<std::string> made,
                   CleanupSlot* slot)
      : dir_(dir),
        name_(std::move(name)),
        lock_name_(std::move(lock_name)),
        lock_(lock),
        made_(std::move(made)),
        slot_(slot) {}
  ~PosixReplacement() override {
    if (work_ && work_->fd() >= 0) work_->Close();
    {
      SignalsHeld held;
      if (!work_name_.empty()) ::unlinkat(dir_, work_name_.c_str(), 0);
      if (slot_) slot_->has_work.store(false);
    }
    if (old_ >= 0) ::close(old_);
    Unlock();
    ::close(dir_);
  }
  PosixReplacement(const PosixReplacement&) = delete;
  PosixReplacement& operator=(const PosixReplacement&) = delete;

  // Removes the lock file while it is still the one locked, then lets go
  // of it; folders made for a replacement that did not happen go too.
  void Unlock() {
    if (lock_ < 0) return;
    {
      SignalsHeld held;
      struct stat locked, named;
      if (::fstat(lock_, &locked) == 0 &&
          ::fstatat(dir_, lock_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(locked, named) &&
          named.st_size == 0) {
        ::unlinkat(dir_, lock_name_.c_str(), 0);
      }
      ReleaseCleanupSlot(slot_);
      slot_ = nullptr;
    }
    if (!placed_) RemoveMadeDirectories(made_);
    ::close(lock_);
    lock_ = -1;
  }

  // Opens the current file, if any; false when it is there but is not a
  // regular file or cannot be opened.
  Status OpenOld(std::string& error) {
    struct stat info;
    if (::fstatat(dir_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = ::strerror(errno);
      return StatusOf(errno);
    }
    if (!S_ISREG(info.st_mode)) {
      error = "not a regular file";
      return Status::kNotRegular;
    }
    old_ = RetryOpenAt(dir_, name_, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (old_ < 0 || ::fstat(old_, &old_info_) != 0) {
      error = ::strerror(errno);
      return Status::kFailed;
    }
    if (!S_ISREG(old_info_.st_mode)) {
      error = "not a regular file";
      return Status::kNotRegular;
    }
    return Status::kOk;
  }

  Opened OpenCurrent() override {
    if (old_ < 0) return Failure(Status::kMissing, ENOENT);
    int fd = ::fcntl(old_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Failure(Status::kFailed, errno);
    if (::lseek(fd, 0, SEEK_SET) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      int error = errno;
      ::close(fd);
      return Failure(Status::kFailed, error);
    }
    return Wrap(fd);
  }

  File* CreateWork(const std::string& name) override {
    if (work_) return nullptr;  // one work file per replacement
    SignalsHeld held;
    int fd = RetryOpenAt(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    work_ = std::make_unique<PosixFile>(fd);
    work_name_ = name;
    if (slot_) Publish(slot_->work, slot_->has_work, work_name_);
    return work_.get();
  }

  Opened CreateScratch(const std::string& name) override {
    SignalsHeld held;
    int fd = RetryOpenAt(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return Failure(Status::kFailed, errno);
    ::unlinkat(dir_, name.c_str(), 0);
    return Wrap(fd);
  }

  bool KeepProperties() override {
    if (!work_) return false;
    const int work = work_->fd();
    if (old_ < 0) return ::fchmod(work, 0666 & ~CurrentUmask()) == 0;
    // Owner first: changing it clears the set-id bits that the mode then
    // gives back.  Keeping the owner needs privileges the process may lack.
    if (::fchown(work, old_info_.st_uid, old_info_.st_gid) != 0) {
      (void)!::fchown(work, static_cast<uid_t>(-1), old_info_.st_gid);
    }
    if (!CopyExtendedAttributes(old_, work)) return false;
    // Last, so that the ACL just copied keeps its mask: the group bits of a
    // file with an ACL are that mask.
    return ::fchmod(work, (old_info_.st_mode & 07777) | S_IWUSR) == 0;
  }

  bool PutInPlace() override {
    if (!work_) return false;
    // The name must still be the file we wrote: someone who may write in
    // the directory could have put a link of theirs there, which the rename
    // would otherwise make the target.  (One who may write there can also
    // exchange the names between this check and the rename; the folder is
    // trusted.)
    struct stat written, named;
    const bool same = ::fstat(work_->fd(), &written) == 0 &&
                      ::fstatat(dir_, work_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      SameFile(written, named);
    if (!same) return false;
    {
      // A signal must not remove the name once it is the target's.
      SignalsHeld held;
      // Renamed while still open, so that its close (which others can watch
      // for) comes only after the name is gone; its bytes are already synced.
      if (::renameat(dir_, work_name_.c_str(), dir_, name_.c_str()) != 0) return false;
      work_name_.clear();
      if (slot_) slot_->has_work.store(false);
      placed_ = true;
    }
    work_->Close();
    // The rename is done; a failing directory sync cannot undo it.
    ::fsync(dir_);
    return true;
  }

 private:
  int dir_;
  std::string name_;
  std::string lock_name_;
  int lock_;
  std::vector<std::string> made_;
  CleanupSlot* slot_ = nullptr;
  bool placed_ = false;
  int old_ = -1;
  struct stat old_info_ {};
  std::unique_ptr<PosixFile> work_;
  std::string work_name_;
};

class PosixEnv : public Env {
 public:
  PosixEnv() {
    // A file-size limit must fail the write (EFBIG) like a full disk, not
    // kill the process with a work file left behind; a log whose reader has
    // gone must fail its write (EPIPE), not end the run.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    InstallCleanupHandlers();
    FixProgramFolder();
  }

  std::string ProgramPath() override { return FromNativePath(program_path_); }

  Opened OpenBesideProgram(const std::string& name) override {
    if (program_folder_ < 0) return Failure(Status::kMissing, ENOENT);
    Opened opened = OpenForReadingAt(program_folder_, ToNative(name));
    // A file missing beside a program whose own file has been replaced or
    // removed since the start (an upgrade, an uninstall) may have gone with
    // it: it cannot be told from one that was never there.
    if (opened.status == Status::kMissing && !ProgramStillThere()) {
      opened.status = Status::kFailed;
      opened.error = "the program's own file was replaced or removed during the run";
    }
    return opened;
  }

  std::string TempDirectory() override {
    const char* tmpdir = ::getenv("TMPDIR");
    std::string dir = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
    if (dir.back() != '/') dir += '/';
    return FromNativePath(dir);
  }

  bool MakeDirectory(const std::string& path) override {
    return ::mkdir(ToNative(path).c_str(), 0777) == 0;
  }

  bool RemoveFile(const std::string& path) override {
    return ::unlink(ToNative(path).c_str()) == 0;
  }

  Opened Open(const std::string& path, OpenMode mode) override {
    const std::string native = ToNative(path);
    if (mode == OpenMode::kRead) return OpenForReading(native);
    const int flags = mode == OpenMode::kWrite ? O_WRONLY | O_CREAT | O_TRUNC
                                               : O_WRONLY | O_CREAT | O_APPEND;
    int fd = RetryOpen(native, flags | O_NOCTTY, 0666);
    return fd < 0 ? Failure(StatusOf(errno), errno) : Wrap(fd);
  }

  Opened CreateExclusive(const std::string& path) override {
    int fd = RetryOpen(ToNative(path), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    return fd < 0 ? Failure(StatusOf(errno), errno) : Wrap(fd);
  }

  Opened OpenLog(const std::string& path) override {
    const std::string native = ToNative(path);
    // Something that is not a regular file is not even opened: opening a
    // device can have effects of its own.
    struct stat info;
    if (::lstat(native.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return NotRegular();
    // In case the name was swapped in between: no link is followed, a FIFO
    // does not block the open, and what opened is checked again.
    int fd = RetryOpen(native, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return errno == ELOOP || errno == ENXIO ? NotRegular() : Failure(StatusOf(errno), errno);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return NotRegular();
    }
    return Wrap(fd);
  }

  bool IsRunFile(const std::string& path, const std::string& of) override {
    const std::string native = ToNative(path);
    const std::string final_path = ResolveLinks(ToNative(of));
    const std::string name = NameOf(final_path);
    const std::string log_name = NameOf(native);
    struct stat log_folder, run_folder;
    if (!name.empty() && (log_name == name || log_name == LockNameOf(name)) &&
        ::stat(ParentOf(native).c_str(), &log_folder) == 0 &&
        ::stat(ParentOf(final_path).c_str(), &run_folder) == 0 && SameFile(log_folder, run_folder)) {
      return true;
    }
    struct stat log, run;
    return ::lstat(native.c_str(), &log) == 0 && ::stat(final_path.c_str(), &run) == 0 && SameFile(log, run);
  }

  Begun BeginReplacement(const std::string& path, int lock_wait_ms) override {
    Begun begun;
    const std::string given = ToNative(path);
    const long long bound_us = 1000LL * lock_wait_ms;
    // The link may be changed while we wait, and a run that made the
    // folders and then did not need them removes them again; the file that
    // the path names once the lock is held is the one replaced.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string final_path = ResolveLinks(given);
      const std::string name = NameOf(final_path);
      if (name.empty() || name == "." || name == "..") {
        begun.status = Status::kNotRegular;
        begun.error = "not a regular file";
        return begun;
      }
      std::vector<std::string> made;
      int dir = RetryOpen(ParentOf(final_path), O_RDONLY | O_DIRECTORY);
      if (dir < 0 && errno == ENOENT && MakeMissingDirectories(ParentOf(final_path), made)) {
        dir = RetryOpen(ParentOf(final_path), O_RDONLY | O_DIRECTORY);
      }
      if (dir < 0) {
        begun.status = Status::kFailed;
        begun.error = ::strerror(errno);
        RemoveMadeDirectories(made);
        return begun;
      }
      const std::string lock_name = LockNameOf(name);
      int lock = -1;
      CleanupSlot* slot = ClaimCleanupSlot();
      LockResult locked = TakeLockFile(dir, lock_name, bound_us, slot, lock);
      if (locked.status != Status::kOk) {
        ReleaseCleanupSlot(slot);
        ::close(dir);
        RemoveMadeDirectories(made);
        if (locked.folder_gone) continue;
        begun.status = locked.status;
        begun.error = locked.error;
        return begun;
      }
      auto replacement = std::make_unique<PosixReplacement>(dir, name, lock_name, lock, std::move(made), slot);
      if (ResolveLinks(given) != final_path) continue;
      Status status = replacement->OpenOld(begun.error);
      if (status != Status::kOk && status != Status::kMissing) {
        begun.status = status;
        return begun;
      }
      begun.error.clear();
      begun.status = Status::kOk;
      begun.replacement = std::move(replacement);
      return begun;
    }
    begun.status = Status::kFailed;
    begun.error = "the link kept changing";
    return begun;
  }

  long long TimeInSeconds() override { return static_cast<long long>(::time(nullptr)); }

 private:
  // The folder of the program's real file, resolved once, when the first
  // run of the process begins and before anything can wait: a file
  // replaced or removed later (its link in /proc then ends in
  // " (deleted)") does not move the run to another folder, nor lose it.
  void FixProgramFolder() {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (!resolved) return;
    const std::string path = resolved;
    ::free(resolved);
    struct stat info;
    if (::stat("/proc/self/exe", &info) != 0) return;
    const int folder = RetryOpen(ParentOf(path), O_RDONLY | O_DIRECTORY);
    if (folder < 0) return;
    program_folder_ = folder;
    program_path_ = path;
    program_name_ = NameOf(path);
    program_info_ = info;
  }

  bool ProgramStillThere() const {
    struct stat named;
    return ::fstatat(program_folder_, program_name_.c_str(), &named, 0) == 0 && SameFile(named, program_info_);
  }

  int program_folder_ = -1;
  std::string program_path_;
  std::string program_name_;
  struct stat program_info_ {};
};

}  // namespace

Env& PlatformEnv() {
  static PosixEnv env;
  return env;
}

TextForm PathForm() { return TextForm::kCodePage; }

std::string FromNativePath(const std::string& path) {
  std::string core = path;
  std::replace(core.begin(), core.end(), '/', '\\');
  return core;
}

}  // namespace zevrin::platform
