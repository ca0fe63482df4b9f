// The POSIX implementation of Env: the program's folder, the files the
// core opens by path, and the beginning of a replacement under its lock.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_lock.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/posix_replacement.h"
#include "platform/posix/posix_signals.h"

namespace zevrin::platform {
namespace {

using namespace posix;

constexpr char kForeignLink[] = "the target's path goes through another user's link in a shared folder";

// Where the target's path leads when every link on it, the one at its own
// name too, is followed the way Linux's fs.protected_symlinks allows: a
// link that another user put in a sticky folder that everyone may write
// to (/tmp) is not, unless that user owns the folder.  Such a link could
// send a run of root's into any file of root's.  kHere when the path leads
// to `name` in `dir`; kFailed, with `error` set, when the path cannot be
// walked (out of descriptors) though `dir` is open.
enum class Reach { kHere, kRefused, kElsewhere, kFailed };
Reach ReachOf(const std::string& given, int dir, const std::string& name, int* error = nullptr) {
  std::string reached_name;
  bool refused = false;
  const int reached = OpenGuardedFolderOf(given, &reached_name, true, &refused);
  if (refused) return Reach::kRefused;
  if (reached < 0 && error) {
    *error = errno;
    return Reach::kFailed;
  }
  struct stat walked, opened;
  const bool here = reached >= 0 && dir >= 0 && reached_name == name && ::fstat(reached, &walked) == 0 &&
                    ::fstat(dir, &opened) == 0 && SameFile(walked, opened);
  if (reached >= 0) ::close(reached);
  return here ? Reach::kHere : Reach::kElsewhere;
}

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
    // A file beside a program whose folder is not known cannot be told
    // missing.
    if (program_folder_ < 0) {
      Opened unknown;
      unknown.error = "the program's own folder could not be found";
      return unknown;
    }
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

  Opened OpenLog(const std::string& path, int lock_wait_ms) override {
    const std::string native = ToNative(path);
    // Something that is not a regular file is not even opened: opening a
    // device can have effects of its own.
    // Nor through a folder that another user's link in a shared folder
    // (/tmp) makes of it: that link could send the block into any file.
    std::string name;
    const int folder = OpenGuardedFolderOf(native, &name);
    if (folder < 0) return Failure(StatusOf(errno), errno);
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
      ::close(folder);
      return NotRegular();
    }
    // In case the name was swapped in between: no link is followed, a FIFO
    // does not block the open, and what opened is checked again.
    int fd = RetryOpenAt(folder, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    const int open_error = errno;
    // A second name of a file in a folder that everyone may write to may
    // be anyone's (a file of root's where fs.protected_hardlinks is off).
    const bool shared = InSharedFolder(folder);
    ::close(folder);
    if (fd < 0) return open_error == ELOOP || open_error == ENXIO ? NotRegular() : Failure(StatusOf(open_error), open_error);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (shared && info.st_nlink > 1)) {
      ::close(fd);
      return NotRegular();
    }
    const bool locked = TakeLogLock(fd, lock_wait_ms);
    Opened opened = Wrap(fd);
    opened.locked = locked;
    if (locked) {
      // The block goes in whole or not at all: a failed write takes back
      // what it wrote, which no other writer can have followed while this
      // one holds the lock.
      static_cast<PosixFile&>(*opened).set_locked();
      static_cast<PosixFile&>(*opened).set_cut_back_to(opened.size);
    }
    return opened;
  }

  bool IsRunFile(const std::string& path, const std::string& of) override {
    const std::string native = ToNative(path);
    const std::string final_path = ResolveLinks(ToNative(of));
    const std::string name = NameOf(final_path);
    const std::string log_name = NameOf(native);
    // Looked at however long the paths are: a target beyond PATH_MAX,
    // which the run cannot reach, can still be reached by a short name
    // that the log gives (a hard link, a link to its folder).
    struct stat log_folder, run_folder;
    if (!name.empty() && (log_name == name || log_name == LockNameOf(name)) &&
        StatAnyLength(ParentOf(native), &log_folder, true) == 0 &&
        StatAnyLength(ParentOf(final_path), &run_folder, true) == 0 && SameFile(log_folder, run_folder)) {
      return true;
    }
    struct stat log, run;
    return StatAnyLength(native, &log, false) == 0 && StatAnyLength(final_path, &run, true) == 0 &&
           SameFile(log, run);
  }

  Begun BeginReplacement(const std::string& path, int lock_wait_ms) override {
    Begun begun;
    const std::string given = ToNative(path);
    const long long bound_us = 1000LL * lock_wait_ms;
    // The link may be changed while we wait, and a run that made the
    // folders and then did not need them removes them again; the file that
    // the path names once the lock is held is the one replaced.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const std::string final_path = ResolveLinks(given);
      const std::string name = NameOf(final_path);
      if (name.empty() || name == "." || name == "..") {
        begun.status = Status::kNotRegular;
        begun.error = "not a regular file";
        return begun;
      }
      // The replacement is made before the lock is taken, and owns the
      // folder, the folders made and the cleanup slot from then on; until
      // then, running out of memory takes back what was made.
      std::vector<std::string> made;
      int dir = -1;
      CleanupSlot* slot = nullptr;
      std::unique_ptr<Replacement> replacement;
      std::string lock_name;
      try {
        // Nothing is made behind such a link, not even a folder.
        if (ReachOf(given, -1, name) == Reach::kRefused) {
          begun.status = Status::kFailed;
          begun.error = kForeignLink;
          return begun;
        }
        dir = RetryOpen(ParentOf(final_path), O_RDONLY | O_DIRECTORY);
        if (dir < 0 && errno == ENOENT && MakeMissingDirectories(ParentOf(final_path), made)) {
          dir = RetryOpen(ParentOf(final_path), O_RDONLY | O_DIRECTORY);
        }
        if (dir < 0) {
          const int error = errno;
          RemoveMadeDirectories(made);
          // Another run that made the same folders removed them again, as
          // it needed them no longer, before this one opened them: made anew.
          if (error == ENOENT && attempt + 1 < kAttempts) continue;
          begun.status = Status::kFailed;
          begun.error = ::strerror(error);
          return begun;
        }
        // The folder opened must be the one that the rule leads to: a link
        // put on the path since the look before.
        int walk_error = 0;
        if (const Reach reach = ReachOf(given, dir, name, &walk_error); reach != Reach::kHere) {
          ::close(dir);
          RemoveMadeDirectories(made);
          if (reach == Reach::kElsewhere) continue;
          begun.status = Status::kFailed;
          begun.error = reach == Reach::kRefused ? kForeignLink : ::strerror(walk_error);
          return begun;
        }
        // A folder that takes new names but lets none go (chattr +a): no
        // rename can replace the file there, and the lock file and work
        // file, once made, could never be removed again.
        int flags = 0;
        if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL)) {
          ::close(dir);
          RemoveMadeDirectories(made);
          begun.status = Status::kFailed;
          begun.error = "the target's folder is append-only";
          return begun;
        }
        lock_name = LockNameOf(name);
        slot = ClaimCleanupSlot();
        replacement = MakeReplacement(dir, name, lock_name, std::move(made), slot);
      } catch (...) {
        ReleaseCleanupSlot(slot);
        if (dir >= 0) ::close(dir);
        RemoveMadeDirectories(made);
        throw;
      }
      int lock = -1;
      LockResult locked = TakeLockFile(dir, lock_name, bound_us, slot, lock);
      if (locked.status != Status::kOk) {
        replacement.reset();
        if (locked.folder_gone) continue;
        begun.status = locked.status;
        begun.error = locked.error;
        return begun;
      }
      HoldLock(*replacement, lock);
      if (ResolveLinks(given) != final_path) continue;
      Status status = OpenOld(*replacement, begun.error);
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
    struct stat running;
    const bool seen = ::stat("/proc/self/exe", &running) == 0;
    std::string path;
    if (char* resolved = ::realpath("/proc/self/exe", nullptr)) {
      path = resolved;
      ::free(resolved);
    } else {
      // A path too long for the system to hand back (over PATH_MAX), or no
      // /proc: the name that started the program, which was short enough
      // to start it, from the working directory that it started in (links
      // followed), as long as that is the running file.
      const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
      if (!started || !*started) return;
      path = ResolveLinks(started);
    }
    const int folder = RetryOpen(ParentOf(path), O_RDONLY | O_DIRECTORY);
    if (folder < 0) return;
    struct stat named;
    if (::fstatat(folder, NameOf(path).c_str(), &named, 0) != 0 || (seen && !SameFile(named, running))) {
      ::close(folder);
      return;
    }
    program_folder_ = folder;
    program_path_ = path;
    program_name_ = NameOf(path);
    program_info_ = named;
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

}  // namespace zevrin::platform
