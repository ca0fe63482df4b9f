// The Win32 layer's common ground: the system's error words, paths in the
// form the system is given (always UTF-16, to the wide functions; the
// "\\?\" form when long), and the system calls on that form.  Internal to
// src/platform/win32/.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zevrin::platform::win32 {

// Files are opened so that others may read, write, rename or delete them
// while we hold them: the filter manager or a virus scanner may have them
// open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// For a file that others may rewrite in place while the run reads it (the
// target, the catalogue): readers and renames go on, writers wait.
constexpr DWORD kShareReading = FILE_SHARE_READ | FILE_SHARE_DELETE;

// An open or a replacement that another process briefly prevents (a
// scanner, an indexer, the installer that has just copied the file) is tried
// again for about two seconds before it counts as failed.
constexpr int kAttempts = 40;
constexpr DWORD kRetryMilliseconds = 50;

// The longest full path that is given in its plain form.  CreateDirectoryW
// stops at MAX_PATH - 12 characters, CreateFileW at MAX_PATH - 1; one limit
// for both keeps a directory and the files in it on the same side.  Longer
// paths go in the "\\?\" form.
constexpr std::size_t kPlainLimit = MAX_PATH - 12;

// The system's own words for `error`, with its number, for Opened::error.
std::string SystemText(DWORD error);
bool IsNotFound(DWORD error);
// Another process holds the file in a way that stops us for now.
bool IsSharingDenial(DWORD error);

// The core's paths are UTF-8 (platform::PathForm): Widen gives their
// UTF-16 ("" for a text that is not UTF-8), Utf8Of the core's form of a
// name that the system gave.
std::wstring Widen(const std::string& utf8);
std::string Utf8Of(const std::wstring& wide);
bool StartsWith(const std::wstring& text, const wchar_t* start);

// A full path in the form that the system is given: UTF-16, as written
// when it is shorter than kPlainLimit and the system reads it so, otherwise
// in the "\\?\" form.
struct SysPath {
  std::wstring utf16;
};

// The "\\?\" form of a full UTF-16 path ("\\server\share" becomes
// "\\?\UNC\server\share"); a path already in the system's own namespaces
// stays as it is.
std::wstring LongForm(const std::wstring& full);
// The path without its "\\?\" prefix, as a person would write it.
std::wstring ShortForm(const std::wstring& path);
// A full path, in either form, as a SysPath: plain when it is short and the
// system reads the plain form as that same path, otherwise in the "\\?\"
// form (a name that ends in a dot or a blank, a file named as a device).
SysPath InSystemForm(const std::wstring& path);
// A path that the system gave (GetFinalPathNameByHandleW, GetModuleFileNameW)
// as a SysPath, by InSystemForm.
SysPath FromSystem(const std::wstring& path);

// The core's path made full by the system.  `device` is set when the system
// takes the name for a device rather than a file.
struct Native {
  SysPath path;
  bool device = false;
  Status status = Status::kOk;
  std::string error;
};
Native NativeOf(const std::string& core_path);

// `directory` joined with a bare `name` (UTF-8); a long result takes the
// "\\?\" form.
SysPath Join(const SysPath& directory, const std::string& name);
// Where a path in the system's form is cut into its folder and its last
// component: its last backslash, npos when it has none.  In UTF-16 every
// backslash is a character of its own.
std::size_t LastBackslash(const std::wstring& path);
// Everything before the last backslash of a full path ("C:\a\b" gives
// "C:\a", "C:\b" gives "C:\"), in the same form.
SysPath ParentOf(const SysPath& path);
// The last component of a full path.
std::wstring LeafOf(const SysPath& path);
// The path in UTF-16, in the form it is held in.
std::wstring WideOf(const SysPath& path);

HANDLE CreateFileAt(const SysPath& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
DWORD AttributesAt(const SysPath& path);
bool SetAttributesAt(const SysPath& path, DWORD attributes);
bool CreateDirectoryAt(const SysPath& path);
bool DeleteFileAt(const SysPath& path);
// One form for both paths: plain only when both are short.
bool MoveFileAt(const SysPath& from, const SysPath& to, DWORD flags);
bool RemoveDirectoryAt(const SysPath& path);
// Asks the system to write a folder's entries to disk, through a handle of
// the folder (FlushFileBuffers; under Wine an fsync of the folder).
void FlushDirectory(const SysPath& directory);
// The directory and every missing folder above it, made outermost first,
// each flushed into its parent where the system allows it.  The folders
// that this call made are appended to `made`, outermost first.  Only ever
// given a full path made by the system, so its separators are backslashes.
bool CreateMissingDirectories(const SysPath& directory, std::vector<SysPath>* made = nullptr);

// Whether two handles hold one file (or folder): the same volume and index.
bool SameFile(HANDLE a, HANDLE b);
// Whether `path` names the file (or folder) that `file` holds.
bool LeadsTo(const SysPath& path, HANDLE file);

// The path of the file behind `handle` with every link resolved, in the
// "\\?\" form the system gives; empty when the system cannot tell (before
// Windows Vista).
std::wstring FinalPathOf(HANDLE handle);

// The running executable's path in UTF-16, read whole however long it is,
// and with links resolved where the system can.
std::wstring ProgramFile();

}  // namespace zevrin::platform::win32
