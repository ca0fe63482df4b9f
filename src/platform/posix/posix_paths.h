// The POSIX layer's common ground: core paths mapped to the system's form,
// the system's errors as statuses, opens that survive interruptions, file
// identities, and the folders a replacement makes.  Internal to
// src/platform/posix/.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace zevrin::platform::posix {

// A core path ("\" its only separator) in the system's form.
std::string ToNative(std::string path);
Status StatusOf(int error);
// openat, tried again when a signal cuts it short, and for about two
// seconds while a lease of another process's holds the file back (O_NONBLOCK).
int RetryOpenAt(int dir, const std::string& native, int flags, mode_t mode = 0);
int RetryOpen(const std::string& native, int flags, mode_t mode = 0);
// "device:inode", the same for every name of one file.
std::string IdentityOf(const struct stat& info);
std::string IdentityOf(int fd);
bool SameFile(const struct stat& a, const struct stat& b);
// The folder of a native path ("." for a bare name, "/" at the root), and
// its last component.
std::string ParentOf(const std::string& native);
std::string NameOf(const std::string& native);
std::string ResolveLinks(std::string native);
// stat (lstat without `follow`) of a path of any length: one longer than
// the system takes whole (PATH_MAX) is walked one folder at a time, each
// opened from the one before.  -1 with errno on failure.
int StatAnyLength(const std::string& native, struct stat* info, bool follow);
void SyncDirectory(const std::string& native);
// Opens the folder that holds `native`'s last component, which goes to
// `name`, following the links on the way except one that another user put
// in a folder that everyone may write to and that is sticky (/tmp), unless
// that user owns the folder: the rule of Linux's fs.protected_symlinks,
// applied whatever that setting says (errno EACCES, and `*refused` set
// where given).  With `follow_last` a link at the last component is
// followed too, under the same rule, until the name is no link or is
// missing: the folder and the name of the file that `native` names.  -1
// with errno on failure; the caller closes the folder.
int OpenGuardedFolderOf(const std::string& native, std::string* name, bool follow_last = false,
                        bool* refused = nullptr);
// The words for a path that the rule refuses.
inline constexpr char kForeignLinkText[] = "another user's link in a shared folder";
bool MakeMissingDirectories(const std::string& native, std::vector<std::string>& made);
void RemoveMadeDirectories(std::vector<std::string>& made);

}  // namespace zevrin::platform::posix
