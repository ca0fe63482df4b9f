// The POSIX implementation of the platform layer.  Core paths use "\" as
// their only separator; every path is mapped to "/" here before it reaches a
// system call, so a POSIX name that itself holds a backslash cannot be
// addressed.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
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

int RetryOpen(const std::string& native, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(native.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

  long Read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) return -1;
    }
  }
  bool Write(const char* data, std::size_t size) override { return WriteAll(fd_, data, size); }
  // Nothing is buffered at this level.
  bool Flush() override { return fd_ >= 0; }
  bool Sync() override { return ::fsync(fd_) == 0; }
  bool Close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string ParentOf(const std::string& native) {
  std::size_t slash = native.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

class PosixEnv : public Env {
 public:
  std::string ProgramPath() override {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (!resolved) return "";
    std::string path = resolved;
    ::free(resolved);
    return FromNativePath(path);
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

  bool CopyFileOver(const std::string& from, const std::string& to) override {
    auto source = Open(from, OpenMode::kRead);
    if (!source) return false;
    auto destination = Open(to, OpenMode::kWrite);
    if (!destination) return false;
    std::vector<char> block(1 << 16);
    for (;;) {
      long got = source->Read(block.data(), block.size());
      if (got < 0) return false;
      if (got == 0) break;
      if (!destination->Write(block.data(), static_cast<std::size_t>(got))) return false;
    }
    return destination->Close();
  }

  bool RemoveFile(const std::string& path) override {
    return ::unlink(ToNative(path).c_str()) == 0;
  }

  bool SetNormalAttributes(const std::string& path) override {
    std::string native = ToNative(path);
    struct stat info;
    if (::stat(native.c_str(), &info) != 0) return false;
    return ::chmod(native.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
  }

  bool PathExists(const std::string& path) override {
    struct stat info;
    return ::lstat(ToNative(path).c_str(), &info) == 0;
  }

  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override {
    std::string native = ToNative(path);
    int fd = -1;
    switch (mode) {
      case OpenMode::kRead:
        fd = RetryOpen(native, O_RDONLY);
        if (fd >= 0) {
          // Linux opens a directory for reading; it is not a file.
          struct stat info;
          if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
            ::close(fd);
            fd = -1;
          }
        }
        break;
      case OpenMode::kWrite:
        fd = RetryOpen(native, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
      case OpenMode::kAppend:
        fd = RetryOpen(native, O_WRONLY | O_CREAT | O_APPEND, 0666);
        break;
    }
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd);
  }

  bool CreateExclusive(const std::string& path) override {
    int fd = RetryOpen(ToNative(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  std::string FinalPath(const std::string& path) override {
    std::string native = ToNative(path);
    // Follow a chain of links by hand, so that a link whose file is missing
    // still names the file that a rewrite creates.
    for (int hops = 0; hops < 40; ++hops) {
      struct stat info;
      if (::lstat(native.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
      std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
      ssize_t length = ::readlink(native.c_str(), buffer.data(), buffer.size());
      if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) break;
      std::string link(buffer.data(), static_cast<std::size_t>(length));
      native = (link.front() == '/') ? link : ParentOf(native) + "/" + link;
    }
    return FromNativePath(native);
  }

  bool ReplaceFileAtomically(const std::string& replacement, const std::string& target) override {
    std::string from = ToNative(replacement);
    std::string to = ToNative(target);
    // The target must be the file itself: a rename over a link would put a
    // plain file in the link's place.
    struct stat link;
    if (::lstat(to.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return false;
    struct stat old_target;
    if (::stat(to.c_str(), &old_target) == 0) {
      if (::chmod(from.c_str(), old_target.st_mode & 07777) != 0) return false;
      // Keeping the owner needs privileges the process may not have.
      if (::chown(from.c_str(), old_target.st_uid, old_target.st_gid) != 0) {
        (void)!::chown(from.c_str(), static_cast<uid_t>(-1), old_target.st_gid);
      }
    } else if (::chmod(from.c_str(), 0666 & ~CurrentUmask()) != 0) {
      return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    // The rename is done; a failing directory sync cannot undo it.
    int dir = RetryOpen(ParentOf(to), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return true;
  }

  long long TimeInSeconds() override { return static_cast<long long>(::time(nullptr)); }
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
