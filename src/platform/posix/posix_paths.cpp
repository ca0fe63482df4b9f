// Paths, errors, identities and folders of the POSIX layer.  Core paths use
// "\" as their only separator; every path is mapped to "/" here before it
// reaches a system call, so a POSIX name that itself holds a backslash
// cannot be addressed.  What the system returns (a link's text, the
// program's own path) stays in its own form and is never mapped again.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_paths.h"

namespace zevrin::platform::posix {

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

// A file under another process's lease (a file server's oplock on it)
// opens without blocking only once its holder has let go, which the open
// itself asks of it: tried again for about two seconds, as a Windows run
// tries a file that another program holds.
int RetryOpenAt(int dir, const std::string& native, int flags, mode_t mode) {
  constexpr int kLeaseTries = 200;
  constexpr int kLeasePauseMicroseconds = 10 * 1000;
  int fd;
  for (int tries = 0;;) {
    fd = ::openat(dir, native.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || (flags & O_NONBLOCK) == 0 || ++tries > kLeaseTries) return fd;
    ::usleep(kLeasePauseMicroseconds);
  }
}

int RetryOpen(const std::string& native, int flags, mode_t mode) {
  return RetryOpenAt(AT_FDCWD, native, flags, mode);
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

// The components of a path, "." and empty ones left out.
std::vector<std::string> ComponentsOf(const std::string& native) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= native.size()) {
    std::size_t slash = native.find('/', start);
    if (slash == std::string::npos) slash = native.size();
    if (slash > start && native.compare(start, slash - start, ".") != 0) {
      parts.push_back(native.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return parts;
}

namespace {
// Whether a path ends in "/" or "/.", which names its last folder, whatever
// its components say once "." and empty ones are left out.
bool NamesFolder(const std::string& native) {
  const std::string last = native.substr(native.rfind('/') + 1);
  return last.empty() || last == ".";
}
}  // namespace

int StatAnyLength(const std::string& native, struct stat* info, bool follow) {
  const int plain = follow ? ::stat(native.c_str(), info) : ::lstat(native.c_str(), info);
  if (plain == 0 || errno != ENAMETOOLONG || native.empty()) return plain;
#ifdef O_PATH
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  std::vector<std::string> parts = ComponentsOf(native);
  int at = ::open(native.front() == '/' ? "/" : ".", kFolderFlags);
  if (at < 0) return -1;
  const bool folder = NamesFolder(native);
  const std::size_t walked = parts.empty() ? 0 : folder ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < walked; ++i) {
    const int inner = ::openat(at, parts[i].c_str(), kFolderFlags);
    const int error = errno;
    ::close(at);
    if (inner < 0) {
      errno = error;
      return -1;
    }
    at = inner;
  }
  const int done = walked == parts.size() ? ::fstat(at, info)
                                          : ::fstatat(at, parts.back().c_str(), info, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  const int error = errno;
  ::close(at);
  errno = error;
  return done;
}

int OpenGuardedFolderOf(const std::string& native, std::string* name, bool follow_last, bool* refused) {
  // Walked one component after the other from an open folder, each folder
  // opened from the one before without following a link, and a link's text
  // put in its place once it has passed the rule: nothing can be swapped
  // between the look at a link and the open that uses it.
#ifdef O_PATH
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  std::vector<std::string> rest = ComponentsOf(native);
  if (rest.empty() || NamesFolder(native)) {
    errno = EISDIR;
    return -1;
  }
  std::reverse(rest.begin(), rest.end());  // the next one last
  int at = ::open(native.front() == '/' ? "/" : ".", kFolderFlags);
  // Stops the walk on the way: the folder reached is closed, `error` kept.
  auto stop = [&at](int error) {
    ::close(at);
    errno = error;
    return -1;
  };
  if (refused) *refused = false;
  for (int links = 0; at >= 0 && (rest.size() > 1 || (follow_last && rest.size() == 1));) {
    const std::string next = rest.back();
    struct stat info, folder;
    if (::fstatat(at, next.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing last name is a file still to be made.
      if (rest.size() == 1 && errno == ENOENT) break;
      return stop(errno);
    }
    if (rest.size() == 1 && !S_ISLNK(info.st_mode)) break;
    rest.pop_back();
    if (!S_ISLNK(info.st_mode)) {
      const int inner = ::openat(at, next.c_str(), kFolderFlags);
      ::close(at);
      at = inner;
      continue;
    }
    if (::fstat(at, &folder) != 0) return stop(errno);
    if ((folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && info.st_uid != ::geteuid() &&
        info.st_uid != folder.st_uid) {
      if (refused) *refused = true;
      return stop(EACCES);
    }
    // Room for PATH_MAX at least: /proc's links give a size of 64 whatever
    // the length of the path they lead to.
    std::vector<char> text(static_cast<std::size_t>(info.st_size > PATH_MAX ? info.st_size : PATH_MAX) + 1);
    const ssize_t length = ::readlinkat(at, next.c_str(), text.data(), text.size());
    if (length < 0) return stop(errno);
    if (length == 0 || static_cast<std::size_t>(length) >= text.size()) return stop(ENAMETOOLONG);
    if (++links > 40) return stop(ELOOP);
    const std::string link(text.data(), static_cast<std::size_t>(length));
    const std::vector<std::string> parts = ComponentsOf(link);
    // A link that names a folder where the file's own name stood.
    if (rest.empty() && (parts.empty() || NamesFolder(link))) return stop(EISDIR);
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
    if (link.front() == '/') {
      ::close(at);
      at = ::open("/", kFolderFlags);
    }
  }
  if (at >= 0) *name = rest.back();
  return at;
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
  // Room first: a folder made is in `made` before anything can fail.
  made.reserve(made.size() + missing.size());
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // another run made it meanwhile
      return false;
    }
    made.push_back(std::move(*folder));
    SyncDirectory(ParentOf(made.back()));
  }
  return true;
}

// Removes again, deepest first, the folders that a run made and then did
// not need; one that is no longer empty (another run's file) stays, and so
// do the ones above it.  Allocates nothing, as it runs when a replacement
// ends: each name is cut to its parent's in place for the sync.
void RemoveMadeDirectories(std::vector<std::string>& made) {
  while (!made.empty() && ::rmdir(made.back().c_str()) == 0) {
    std::string& parent = made.back();
    const std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
      parent.assign(1, '.');
    } else {
      parent.resize(slash == 0 ? 1 : slash);
    }
    SyncDirectory(parent);
    made.pop_back();
  }
  made.clear();
}

}  // namespace zevrin::platform::posix

namespace zevrin::platform {

TextForm PathForm() { return TextForm::kCodePage; }

// The reverse of ToNative, byte for byte: a "/" after a lead byte (no
// character of the code page, so a name in another encoding, such as UTF-8
// under GBK) stays, as ToNative would not turn it back.
std::string FromNativePath(const std::string& path) {
  std::string core = path;
  const bool lead_bytes = HasLeadBytes();
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (lead_bytes && IsLeadByte(static_cast<unsigned char>(core[i])) && i + 1 < core.size()) {
      ++i;
    } else if (core[i] == '/') {
      core[i] = '\\';
    }
  }
  return core;
}

}  // namespace zevrin::platform
