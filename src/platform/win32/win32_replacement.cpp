// Work files in the target's folder, and putting the new version in place.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_files.h"
#include "platform/win32/win32_replacement.h"

namespace zevrin::platform::win32 {
namespace {

class Win32Replacement final : public Replacement {
 public:
  Win32Replacement(SysPath final_path, Lock lock)
      : final_(std::move(final_path)), folder_(ParentOf(final_)), lock_(std::move(lock)) {}

  ~Win32Replacement() override {
    for (Work& work : works_) {
      if (work.placed) continue;
      work.file.reset();
      DeleteFileAt(work.path);
    }
    // The members go after this body, the lock among them: no other run
    // gets in while a work file of this one is still there.
  }

  Opened OpenCurrent() override { return OpenForMode(final_, OpenMode::kRead); }

  File* CreateWork(const std::string& name) override {
    if (!IsBareName(name)) return nullptr;
    Work work;
    work.path = Join(folder_, name);
    // Written only through this handle; nobody else may write it meanwhile.
    Opened opened = CreateInFolder(work.path, GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
    if (!opened) return nullptr;
    work.file = std::move(opened.file);
    works_.push_back(std::move(work));
    return works_.back().file.get();
  }

  Opened CreateScratch(const std::string& name) override {
    if (!IsBareName(name)) return Failure(Status::kFailed, "not a bare file name");
    return CreateInFolder(Join(folder_, name), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  }

  // ReplaceFile carries the old file's security descriptor, streams and
  // short name over to the new one; its attributes the run has already
  // made normal.
  bool KeepProperties() override { return !works_.empty() && works_.back().file != nullptr; }

  bool PutInPlace() override {
    if (works_.empty() || !works_.back().file || works_.back().placed) return false;
    Work& work = works_.back();
    // ReplaceFile opens the work file itself; ours must be closed first.
    bool closed = work.file->Close();
    work.file.reset();
    if (!closed) return false;
    if (!Place(work.path)) return false;
    work.placed = true;
    return true;
  }

 private:
  struct Work {
    SysPath path;
    std::unique_ptr<File> file;
    bool placed = false;
  };

  static bool IsBareName(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/:") == std::string::npos;
  }

  // CREATE_NEW in the final file's folder, which is made first when it is
  // missing (a target whose folder does not exist yet).
  Opened CreateInFolder(const SysPath& path, DWORD access, DWORD share, DWORD flags) {
    Opened opened = OpenAt(path, access, share, CREATE_NEW, flags);
    if (opened || opened.status != Status::kMissing) return opened;
    if (!CreateMissingDirectories(folder_)) return opened;
    return OpenAt(path, access, share, CREATE_NEW, flags);
  }

  // The work file in place of the final file.  ReplaceFile for a file that
  // exists, so that it keeps its security; MoveFileEx where there is none
  // yet, where ReplaceFile itself has already removed it, or where it
  // refuses for a lasting reason of its own (a file system without its
  // support) while the old file is still whole.
  bool Place(const SysPath& work) {
    constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    for (int attempt = 1;; ++attempt) {
      DWORD error = 0;
      if (AttributesAt(final_) == INVALID_FILE_ATTRIBUTES && IsNotFound(GetLastError())) {
        if (MoveFileAt(work, final_, kMoveFlags)) return true;
        error = GetLastError();
      } else if (!DeletionShared()) {
        // Someone holds the old file without sharing its deletion, so
        // ReplaceFile cannot succeed now; Wine's would leave an empty
        // backup file behind on trying.
        error = ERROR_SHARING_VIOLATION;
      } else if (ReplaceFileAt(final_, work)) {
        return true;
      } else {
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
            error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
          // The old file is gone from its name (without a backup name that
          // is what these mean) and the work file is whole: finish by name.
          if (MoveFileAt(work, final_, kMoveFlags)) return true;
          error = GetLastError();
        } else if (!IsTransient(error)) {
          return MoveFileAt(work, final_, kMoveFlags);
        }
      }
      // What holds on past the retries (a holder that does not let go, a
      // read-only file) would refuse a rename as well.
      if (attempt == kAttempts || !IsTransient(error)) return false;
      Sleep(kRetryMilliseconds);
    }
  }

  bool DeletionShared() const {
    HANDLE probe = CreateFileAt(final_, DELETE, kShareAll, OPEN_EXISTING, 0);
    if (probe == INVALID_HANDLE_VALUE) return !IsSharingDenial(GetLastError());
    CloseHandle(probe);
    return true;
  }

  static bool IsTransient(DWORD error) {
    return IsSharingDenial(error) || error == ERROR_ACCESS_DENIED ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
  }

  SysPath final_;
  SysPath folder_;
  std::vector<Work> works_;
  Lock lock_;
};

}  // namespace

std::unique_ptr<Replacement> MakeReplacement(SysPath final_path, Lock lock) {
  return std::make_unique<Win32Replacement>(std::move(final_path), std::move(lock));
}

}  // namespace zevrin::platform::win32
