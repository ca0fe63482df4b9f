// Open files of the POSIX layer.
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/posix/posix_files.h"
#include "platform/posix/posix_paths.h"

namespace zevrin::platform::posix {
namespace {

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

}  // namespace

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

bool PosixFile::Noted(bool ok) {
  if (!ok) error_ = ::strerror(errno);
  return ok;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

long PosixFile::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) {
      Noted(false);
      return -1;
    }
  }
}

bool PosixFile::Write(const char* data, std::size_t size) {
  if (Noted(WriteAll(fd_, data, size))) {
    if (write_behind_) WriteBehind(size);
    return true;
  }
  if (cut_back_to_ >= 0) {
    const int error = errno;
    (void)!::ftruncate(fd_, static_cast<off_t>(cut_back_to_));
    errno = error;
  }
  return false;
}

void PosixFile::WriteBehind(std::size_t size) {
  written_ += static_cast<long long>(size);
#ifdef SYNC_FILE_RANGE_WRITE
  // 1 MiB: 0.90x of the time without on the 70 MB pair, where 256 KiB
  // and 4 MiB do no better.
  constexpr long long kStep = 1 << 20;
  if (written_ - written_back_ < kStep) return;
  // Only a start: it does not wait for the writes to complete, and its failure
  // is the final sync's to report.
  const int saved = errno;
  (void)::sync_file_range(fd_, written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
  errno = saved;
  written_back_ = written_;
#endif
}

bool PosixFile::Sync() { return Noted(::fsync(fd_) == 0); }

bool PosixFile::Close() {
  int fd = fd_;
  fd_ = -1;
  // By hand: an flock goes with the open file, which a copy of the
  // descriptor elsewhere would keep open.
  if (locked_ && fd >= 0) ::flock(fd, LOCK_UN);
  return Noted(fd >= 0 && ::close(fd) == 0);
}

bool PosixFile::Rewind() { return Noted(::lseek(fd_, 0, SEEK_SET) == 0); }

std::string PosixFile::Identity() const { return IdentityOf(fd_); }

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

bool InSharedFolder(int folder) {
  struct stat info;
  return folder >= 0 && ::fstat(folder, &info) == 0 && (info.st_mode & S_IWOTH) != 0;
}

// A file that another user's link in a shared sticky folder (/tmp) leads
// to is not read, under the rule that OpenGuardedFolderOf keeps: root's
// run would copy a root-only file's sections into a target that others may
// read.  Nor is a file with more names than one in a folder that everyone
// may write to: anyone may make such a name for a file of root's where
// fs.protected_hardlinks is off.  The path is opened as the system
// resolves it, so that a link of /proc's (/dev/stdin) still reaches its
// pipe, and then walked under the rule: a regular file is read only when
// the walk, made after the open, leads to the very file that opened, so
// that a link swapped in between is caught.
Opened OpenForReading(const std::string& native) {
  Opened opened = OpenForReadingAt(AT_FDCWD, native);
  std::string name;
  bool refused = false;
  const int folder = OpenGuardedFolderOf(native, &name, true, &refused);
  const int walk_error = errno;
  struct stat reached, info;
  const bool same = folder >= 0 && ::fstatat(folder, name.c_str(), &reached, AT_SYMLINK_NOFOLLOW) == 0;
  const bool shared = InSharedFolder(folder);
  if (folder >= 0) ::close(folder);
  if (!opened) return opened;
  // Out of descriptors, the path cannot be told safe.
  if (folder < 0 && (walk_error == EMFILE || walk_error == ENFILE)) return Failure(Status::kFailed, walk_error);
  const bool read_ok = ::fstat(static_cast<PosixFile&>(*opened).fd(), &info) == 0;
  if (refused || !read_ok || (S_ISREG(info.st_mode) && !(same && SameFile(reached, info))) ||
      (shared && info.st_nlink > 1)) {
    Opened result = Failure(Status::kFailed, EACCES);
    result.error = kForeignLinkText;
    return result;
  }
  return opened;
}

}  // namespace zevrin::platform::posix
