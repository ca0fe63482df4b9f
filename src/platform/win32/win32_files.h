// Open files of the Win32 layer, and what a path names.  Internal to
// src/platform/win32/.
#pragma once

#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {

// The handle of a file that this layer opened; INVALID_HANDLE_VALUE for
// any other File or a closed one.
HANDLE HandleOf(File& file);

Opened Failure(Status status, std::string error);
// What a failed CreateFile on `path` means, from `error`.
Opened FailedOpen(const SysPath& path, DWORD error);
// Opens `path` with CreateFile, trying again while another process's
// sharing stops it, and accepts disk files only.  With `at_end`, writing
// starts after the bytes already there.
Opened OpenAt(const SysPath& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
              bool at_end = false);
// An open handle as a File: disk files only (anything else is closed and
// refused).  With `at_end`, writing starts after the bytes already there.
Opened Adopt(HANDLE handle, bool at_end = false);
Opened OpenForMode(const SysPath& path, OpenMode mode);
// Opens the run's log for appending: a disk file that is not a reparse
// point, holding the log's lock (Env::OpenLog) when it was taken within
// `lock_wait_ms`.
Opened OpenLogAt(const SysPath& path, int lock_wait_ms);

// The file that a path names after links, as BeginReplacement needs it.
struct Examined {
  Status status = Status::kFailed;
  std::string error;
  SysPath final_path;  // the file itself, links resolved where the system can
  bool exists = false;
};

Examined Examine(const SysPath& full);

// `full` with its deepest existing folder resolved as Examine resolves a
// file (links, 8.3 names, mapped drives) and the rest as written; its last
// component is never followed.  `full` itself when no folder resolves.
SysPath InResolvedFolder(const SysPath& full);

}  // namespace zevrin::platform::win32
