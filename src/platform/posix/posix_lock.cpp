// The POSIX run lock: a lock file held with flock, or by its exclusive
// creation where flock cannot lock.
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/posix_lock.h"
#include "platform/posix/posix_paths.h"

namespace zevrin::platform::posix {
namespace {

constexpr int kLockPollMicroseconds = 20 * 1000;
// A log's lock is held only while a block is written: looked at more often.
constexpr int kLogLockPollMicroseconds = 5 * 1000;

long long MonotonicMicroseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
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

}  // namespace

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
      // Made with the mode of the flock kind, so that a maker killed before
      // it locks the file leaves one that the next run takes at once; the
      // mark of a holder by creation is put on once flock has failed.
      int fd = RetryOpenAt(dir, lock_name, O_RDWR | O_CREAT | O_EXCL | kFlags, kFlockLockMode);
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
        do {
          taken = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (taken != 0 && errno == EINTR);
        // A file made just now that another run locked first is that run's
        // lock: it is waited for like any other.
        const int flock_error = taken == 0 ? 0 : errno;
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

bool TakeLogLock(int fd, int wait_ms) {
  const long long deadline = MonotonicMicroseconds() + 1000LL * wait_ms;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || MonotonicMicroseconds() >= deadline) return false;
    ::usleep(kLogLockPollMicroseconds);
  }
}

}  // namespace zevrin::platform::posix
