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

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/platform.h"

namespace zevrin::platform {
namespace {

std::string ToNative(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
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
Opened OpenForReading(const std::string& native) {
  struct stat info;
  if (::stat(native.c_str(), &info) != 0) return Failure(StatusOf(errno), errno);
  if (S_ISFIFO(info.st_mode)) {
    int fd = RetryOpen(native, O_RDONLY | O_NOCTTY);
    return fd < 0 ? Failure(StatusOf(errno), errno) : Wrap(fd);
  }
  if (!S_ISREG(info.st_mode)) return NotRegular();
  // Non-blocking in case the name was swapped for a device in between.
  int fd = RetryOpen(native, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure(StatusOf(errno), errno);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return NotRegular();
  }
  return Wrap(fd);
}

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

// The directory and every missing one above it, as the system names them.
bool MakeMissingDirectories(const std::string& native) {
  if (::mkdir(native.c_str(), 0777) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const std::string parent = ParentOf(native);
  if (parent == native || parent == "." || parent == "/") return false;
  return MakeMissingDirectories(parent) && (::mkdir(native.c_str(), 0777) == 0 || errno == EEXIST);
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

// The run's lock is an flock on the directory that holds the file: it needs
// no lock file, it is released when the process dies, and a missing file can
// be locked as well as an existing one.
class PosixReplacement : public Replacement {
 public:
  PosixReplacement(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~PosixReplacement() override {
    if (work_ && work_->fd() >= 0) work_->Close();
    if (!work_name_.empty()) ::unlinkat(dir_, work_name_.c_str(), 0);
    if (old_ >= 0) ::close(old_);
    ::close(dir_);  // releases the lock
  }
  PosixReplacement(const PosixReplacement&) = delete;
  PosixReplacement& operator=(const PosixReplacement&) = delete;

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
    int fd = RetryOpenAt(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    work_ = std::make_unique<PosixFile>(fd);
    work_name_ = name;
    return work_.get();
  }

  Opened CreateScratch(const std::string& name) override {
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
    // would otherwise make the target.
    struct stat written, named;
    const bool same = ::fstat(work_->fd(), &written) == 0 &&
                      ::fstatat(dir_, work_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      written.st_dev == named.st_dev && written.st_ino == named.st_ino;
    if (!same) return false;
    // Renamed while still open, so that its close (which others can watch
    // for) comes only after the name is gone; its bytes are already synced.
    if (::renameat(dir_, work_name_.c_str(), dir_, name_.c_str()) != 0) return false;
    work_name_.clear();
    work_->Close();
    // The rename is done; a failing directory sync cannot undo it.
    ::fsync(dir_);
    return true;
  }

 private:
  int dir_;
  std::string name_;
  int old_ = -1;
  struct stat old_info_ {};
  std::unique_ptr<PosixFile> work_;
  std::string work_name_;
};

class PosixEnv : public Env {
 public:
  PosixEnv() {
    // A file-size limit must fail the write (EFBIG) like a full disk, not
    // kill the process with a work file left behind.
    ::signal(SIGXFSZ, SIG_IGN);
  }

  std::string ProgramPath() override { return FromNativePath(OwnPath()); }

  Opened OpenBesideProgram(const std::string& name) override {
    const std::string program = OwnPath();
    if (program.empty()) return Failure(Status::kMissing, ENOENT);
    return OpenForReading(ParentOf(program) + "/" + ToNative(name));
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

  bool SetNormalAttributes(const std::string& path) override {
    struct stat info;
    return ::stat(ToNative(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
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

  Begun BeginReplacement(const std::string& path, int lock_wait_ms) override {
    Begun begun;
    const std::string given = ToNative(path);
    const long long deadline = MonotonicMicroseconds() + 1000LL * lock_wait_ms;
    // The link may be changed while we wait; the file it names after the
    // lock is the one replaced.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string final_path = ResolveLinks(given);
      const std::string name = NameOf(final_path);
      if (name.empty() || name == "." || name == "..") {
        begun.status = Status::kNotRegular;
        begun.error = "not a regular file";
        return begun;
      }
      int dir = RetryOpen(ParentOf(final_path), O_RDONLY | O_DIRECTORY);
      if (dir < 0 && errno == ENOENT && MakeMissingDirectories(ParentOf(final_path))) {
        dir = RetryOpen(ParentOf(final_path), O_RDONLY | O_DIRECTORY);
      }
      if (dir < 0) {
        begun.status = Status::kFailed;
        begun.error = ::strerror(errno);
        return begun;
      }
      while (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
          begun.status = Status::kFailed;
          begun.error = ::strerror(errno);
          ::close(dir);
          return begun;
        }
        if (MonotonicMicroseconds() >= deadline) {
          begun.status = Status::kTimedOut;
          begun.error = "another run held the lock";
          ::close(dir);
          return begun;
        }
        ::usleep(kLockPollMicroseconds);
      }
      if (ResolveLinks(given) != final_path) {
        ::close(dir);
        continue;
      }
      auto replacement = std::make_unique<PosixReplacement>(dir, name);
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
  static std::string OwnPath() {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (!resolved) return "";
    std::string path = resolved;
    ::free(resolved);
    return path;
  }

  static long long MonotonicMicroseconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  }
};

}  // namespace

Env& PlatformEnv() {
  static PosixEnv env;
  return env;
}

std::string FromNativePath(const std::string& path) {
  std::string core = path;
  std::replace(core.begin(), core.end(), '/', '\\');
  return core;
}

}  // namespace zevrin::platform
