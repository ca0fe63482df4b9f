// The program's own file and the folder that holds it (and Zevrin.dat),
// fixed once, when the process first asks for its system.  Internal to
// src/platform/win32/.
#pragma once

#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {

// Holds the program's folder open, sharing everything: an upgrade that
// renames or replaces the program or its folder while a run waits for its
// inputs is not stopped, and the run still opens the files of the folder it
// started from, wherever that folder is now.
class ProgramFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  // The program's file as it was resolved at the start, "" when unknown.
  const std::wstring& program() const { return program_; }
  // Opens the bare `name` in the folder for reading.  kMissing only when
  // the folder is still there and holds nothing of that name; kFailed when
  // the program's path is unknown or its folder is gone.
  Opened Open(const std::string& name);

 private:
  bool FolderStillThere() const;

  std::wstring program_;
  SysPath folder_path_;  // as resolved at the start
  HANDLE folder_ = INVALID_HANDLE_VALUE;
};

}  // namespace zevrin::platform::win32
