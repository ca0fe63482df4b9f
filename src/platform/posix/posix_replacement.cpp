// The replacement of one file by a new version: a work file beside it,
// given the old file's owner, mode, extended attributes and inode flags,
// then renamed over it.
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/posix_files.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/posix_replacement.h"

namespace zevrin::platform::posix {
namespace {

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Errors that mean "the process may not set this here", not a fault.
bool IsNotPermitted(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// A POSIX ACL as the system keeps it (system.posix_acl_access and
// system.posix_acl_default): a version of 2, then entries of a 16-bit tag,
// a 16-bit permission and a 32-bit id, little-endian.
constexpr unsigned kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                   kAclOther = 0x20;
struct AclEntry {
  unsigned tag;
  unsigned permission;
  std::uint32_t id;
};
bool IsSystemAcl(const unsigned char* bytes, std::size_t size) {
  return size >= 4 && (size - 4) % 8 == 0 && bytes[0] == 2 && bytes[1] == 0;
}
AclEntry AclEntryAt(const unsigned char* bytes, std::size_t at) {
  return {static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8)),
          static_cast<unsigned>(bytes[at + 2] | (bytes[at + 3] << 8)),
          static_cast<std::uint32_t>(bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16)) |
              static_cast<std::uint32_t>(bytes[at + 7]) << 24};
}

// Drops from an ACL in the system's form the named users and groups whose
// id is -1: an idmapped mount gives that for an id outside its map, and
// takes no ACL that holds it.  A named entry can restrict as well as grant
// (u:bob:--- under other::r--), so an entry is dropped only where whatever
// its user or group falls back to (the group entries that stay, or other)
// grants nothing it did not; otherwise nothing is dropped.  Returns the new
// length; the same when nothing is dropped or the form is not the system's.
std::size_t DropUnmappedEntries(char* acl, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(acl);
  if (!IsSystemAcl(bytes, size)) return size;
  const auto unmapped = [](const AclEntry& entry) {
    return (entry.tag == kAclUser || entry.tag == kAclGroup) && entry.id == 0xFFFFFFFFu;
  };
  unsigned mask = 7, other = 0, groups_kept = 0;
  for (std::size_t at = 4; at < size; at += 8) {
    const AclEntry entry = AclEntryAt(bytes, at);
    if (entry.tag == kAclMask) mask = entry.permission;
    if (entry.tag == kAclOther) other = entry.permission;
  }
  for (std::size_t at = 4; at < size; at += 8) {
    const AclEntry entry = AclEntryAt(bytes, at);
    if ((entry.tag == kAclGroupObj || entry.tag == kAclGroup) && !unmapped(entry)) {
      groups_kept |= entry.permission & mask;
    }
  }
  for (std::size_t at = 4; at < size; at += 8) {
    const AclEntry entry = AclEntryAt(bytes, at);
    if (!unmapped(entry)) continue;
    const unsigned fallback = entry.tag == kAclUser ? (other | groups_kept) : other;
    if ((fallback & ~(entry.permission & mask)) != 0) return size;
  }
  std::size_t kept = 4;
  for (std::size_t at = 4; at < size; at += 8) {
    if (unmapped(AclEntryAt(bytes, at))) continue;
    if (kept != at) ::memmove(acl + kept, acl + at, 8);
    kept += 8;
  }
  return kept;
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
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) == 0) continue;
    // Through an idmapped mount, the ACL of a file that names a user or
    // group outside the mount's map: the others named keep their access,
    // and no one gains any.
    if (errno == EINVAL && ::strcmp(name, kAccessAcl) == 0) {
      const std::size_t mapped = DropUnmappedEntries(value.data(), static_cast<std::size_t>(length));
      if (mapped != static_cast<std::size_t>(length) && ::fsetxattr(to, name, value.data(), mapped, 0) == 0) {
        continue;
      }
    }
    if (!IsNotPermitted(errno)) return false;
  }
  return true;
}

// Gives `to` the inode flags of `from` that say how the file is to be kept
// (chattr's S, d, A, s, u, c, m, j, C), in place of those it inherited from
// its folder when it was made.  Immutable and append-only are not among
// them: a file that has them cannot be replaced at all.  Where the file
// system or the process may not set them, the file keeps what it has.
// Called while `to` is still empty: btrfs changes no-copy-on-write (C)
// only on an empty file, and says nothing when it does not.  XFS keeps
// two more that only its extended flags name (xfs_io's f, no
// defragmenting, and x, DAX), which a folder hands down in the same way.
void CopyInodeFlags(int from, int to) {
  constexpr int kKept = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL |
                        FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOCOW_FL;
  int old_flags = 0, work_flags = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &old_flags) == 0 && ::ioctl(to, FS_IOC_GETFLAGS, &work_flags) == 0) {
    int wanted = (work_flags & ~kKept) | (old_flags & kKept);
    if (wanted != work_flags) (void)!::ioctl(to, FS_IOC_SETFLAGS, &wanted);
  }
  constexpr unsigned kKeptExtended = FS_XFLAG_NODEFRAG | FS_XFLAG_DAX;
  struct fsxattr old_attr {}, work_attr {};
  if (::ioctl(from, FS_IOC_FSGETXATTR, &old_attr) != 0 || ::ioctl(to, FS_IOC_FSGETXATTR, &work_attr) != 0) return;
  const unsigned wanted = (work_attr.fsx_xflags & ~kKeptExtended) | (old_attr.fsx_xflags & kKeptExtended);
  if (wanted == work_attr.fsx_xflags) return;
  work_attr.fsx_xflags = wanted;
  (void)!::ioctl(to, FS_IOC_FSSETXATTR, &work_attr);
}

// The mode that the system gives a file made in `dir` with mode 0666:
// where the folder has a default ACL, that ACL's owner, group class (its
// mask, or its owning group without one) and other entries, and not the
// umask; elsewhere the umask.  The file made there inherits the ACL's
// named entries, which the mode's group class then masks.
mode_t NewFileMode(int dir) {
  constexpr char kDefaultAcl[] = "system.posix_acl_default";
  std::vector<unsigned char> acl;
  ssize_t size = ::fgetxattr(dir, kDefaultAcl, nullptr, 0);
  if (size > 0) {
    acl.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(dir, kDefaultAcl, acl.data(), acl.size());
  }
  if (size < 0 || !IsSystemAcl(acl.data(), static_cast<std::size_t>(size))) return 0666 & ~CurrentUmask();
  mode_t owner = 0, group = 0, mask = 0, other = 0;
  bool masked = false;
  for (std::size_t at = 4; at < static_cast<std::size_t>(size); at += 8) {
    const AclEntry entry = AclEntryAt(acl.data(), at);
    const mode_t permission = entry.permission & 07;
    if (entry.tag == kAclUserObj) owner = permission;
    if (entry.tag == kAclGroupObj) group = permission;
    if (entry.tag == kAclMask) {
      mask = permission;
      masked = true;
    }
    if (entry.tag == kAclOther) other = permission;
  }
  return 0666 & ((owner << 6) | ((masked ? mask : group) << 3) | other);
}

// Whether a file that is still the same file is also as it was: its size,
// its last write and its last change (a write, a truncation, a change of
// mode or owner) the same.
bool SameState(const struct stat& now, const struct stat& then) {
  return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// The lock is the lock file of the file to be replaced (TakeLockFile); the
// replacement works through a descriptor of the folder that holds both.
// It is made before the lock is taken, so that everything that can fail
// for want of memory comes before: once it holds the lock or a work file,
// every step up to its end, its destructor among them, allocates nothing.
class PosixReplacement : public Replacement {
 public:
  PosixReplacement(int dir, std::string name, std::string lock_name, std::vector<std::string>&& made,
                   CleanupSlot* slot)
      : dir_(dir),
        name_(std::move(name)),
        lock_name_(std::move(lock_name)),
        made_(std::move(made)),
        slot_(slot) {}
  ~PosixReplacement() override {
    work_.reset();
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

  // The lock that TakeLockFile took for this replacement.
  void Hold(int lock) { lock_ = lock; }

  // Removes the lock file while it is still the one locked, then lets go
  // of it; folders made for a replacement that did not happen go too.
  void Unlock() {
    {
      SignalsHeld held;
      struct stat locked, named;
      if (lock_ >= 0 && ::fstat(lock_, &locked) == 0 &&
          ::fstatat(dir_, lock_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(locked, named) &&
          named.st_size == 0) {
        ::unlinkat(dir_, lock_name_.c_str(), 0);
      }
      ReleaseCleanupSlot(slot_);
      slot_ = nullptr;
    }
    if (!placed_) RemoveMadeDirectories(made_);
    if (lock_ >= 0) ::close(lock_);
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
    // Made ready first: once the name is made, nothing may fail before it
    // is ours to remove.
    auto file = std::make_unique<PosixFile>(-1);
    std::string work_name = name;
    SignalsHeld held;
    int fd = RetryOpenAt(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    file->Adopt(fd);
    if (old_ >= 0) CopyInodeFlags(old_, fd);
    file->set_write_behind();
    work_ = std::move(file);
    work_name_ = std::move(work_name);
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
    if (old_ < 0) return ::fchmod(work, NewFileMode(dir_)) == 0;
    // Owner first: changing it clears the set-id bits that the mode then
    // gives back.  Keeping the owner needs privileges the process may lack.
    if (::fchown(work, old_info_.st_uid, old_info_.st_gid) != 0) {
      (void)!::fchown(work, static_cast<uid_t>(-1), old_info_.st_gid);
    }
    if (!CopyExtendedAttributes(old_, work)) return false;
    // The work file was made with the ACL that the folder hands down; a
    // target without one of its own must not come out with it, which would
    // give those it names access to a file that was not theirs.
    if (::fgetxattr(old_, kAccessAcl, nullptr, 0) < 0 && errno == ENODATA &&
        ::fremovexattr(work, kAccessAcl) != 0 && errno != ENODATA && !IsNotPermitted(errno)) {
      return false;
    }
    // Last, so that the ACL just copied keeps its mask: the group bits of a
    // file with an ACL are that mask.
    return ::fchmod(work, (old_info_.st_mode & 07777) | S_IWUSR) == 0;
  }

  bool Changed() const override { return changed_; }

  // Why the rename failed (an immutable or append-only target, EPERM; a
  // file mounted over the target's name, EBUSY).
  std::string ErrorText() const override { return rename_error_ ? ::strerror(rename_error_) : ""; }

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
    // Nor may someone else have saved the file since it was read (the
    // filter manager takes no lock of ours): by a new file at its name, or
    // in place (its size or times differ), or made it where there was
    // none.  The new version, made from the old bytes, would undo that
    // save; the run begins again instead.
    struct stat old_now;
    const bool there = ::fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (old_ < 0 ? there
                 : !there || !SameFile(named, old_info_) || ::fstat(old_, &old_now) != 0 ||
                       !SameState(old_now, old_info_)) {
      changed_ = true;
      return false;
    }
    {
      // A signal must not remove the name once it is the target's.
      SignalsHeld held;
      // Renamed while still open, so that its close (which others can watch
      // for) comes only after the name is gone; its bytes are already synced.
      if (::renameat(dir_, work_name_.c_str(), dir_, name_.c_str()) != 0) {
        rename_error_ = errno;
        return false;
      }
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
  int lock_ = -1;
  std::vector<std::string> made_;
  CleanupSlot* slot_ = nullptr;
  bool placed_ = false;
  bool changed_ = false;
  int rename_error_ = 0;
  int old_ = -1;
  struct stat old_info_ {};
  std::unique_ptr<PosixFile> work_;
  std::string work_name_;
};

}  // namespace

std::unique_ptr<Replacement> MakeReplacement(int dir, std::string name, std::string lock_name,
                                             std::vector<std::string>&& made, CleanupSlot* slot) {
  return std::make_unique<PosixReplacement>(dir, std::move(name), std::move(lock_name), std::move(made), slot);
}

void HoldLock(Replacement& replacement, int lock) { static_cast<PosixReplacement&>(replacement).Hold(lock); }

Status OpenOld(Replacement& replacement, std::string& error) {
  return static_cast<PosixReplacement&>(replacement).OpenOld(error);
}

}  // namespace zevrin::platform::posix
