// Work files in the target's folder, and putting the new version in place.
//
// The new version takes the old file's name in one rename (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, then a flush of the
// folder, so that the new name is on disk when the run returns), never with
// ReplaceFile, which is several steps with partial failures that leave the
// old file moved away.  What the old file has and must keep (its security)
// is given to the work file through its handle before the rename; NTFS's
// name tunnelling gives the new file the old one's short name and creation
// time.
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_files.h"
#include "platform/win32/win32_replacement.h"

namespace zevrin::platform::win32 {
namespace {

// A privilege of the process's token enabled for as long as this object
// lives, where the token holds it; the state before is put back after.
class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(const char* name) {
    if (!name || !OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = sizeof before_;
    // AdjustTokenPrivileges succeeds without enabling a privilege the
    // token lacks; only ERROR_SUCCESS afterwards says that it did.
    enabled_ = LookupPrivilegeValueA(nullptr, name, &wanted.Privileges[0].Luid) &&
               AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof before_, &before_, &size) &&
               GetLastError() == ERROR_SUCCESS;
  }
  ~ScopedPrivilege() {
    if (enabled_ && before_.PrivilegeCount > 0) AdjustTokenPrivileges(token_, FALSE, &before_, 0, nullptr, nullptr);
    if (token_) CloseHandle(token_);
  }
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;
  bool enabled() const { return enabled_; }

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES before_{};
  bool enabled_ = false;
};

// Attributes that the old file loses with its replacement; read-only would
// also refuse the rename.
constexpr DWORD kClearedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

class Win32Replacement final : public Replacement {
 public:
  Win32Replacement(SysPath final_path, Lock lock, bool exists)
      : final_(std::move(final_path)), folder_(ParentOf(final_)), had_old_(exists), lock_(std::move(lock)) {}

  ~Win32Replacement() override {
    bool placed = false;
    for (Work& work : works_) {
      placed = placed || work.placed;
      if (work.placed) continue;
      work.file.reset();
      // A kept work file may be the only copy of the target's content.
      if (!work.kept) DeleteFileAt(work.path);
    }
    // The folders made for a file that never arrived go again, deepest
    // first, where nothing else has come into them meanwhile.
    if (!placed && kept_.empty()) {
      for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) RemoveDirectoryAt(*folder);
    }
    // The members go after this body, the lock among them: no other run
    // gets in while a work file or folder of this one is still there.
  }

  // Read sharing no writing: a program that saves the file in place (the
  // filter manager) would otherwise empty and refill it under the run's
  // reads, and the run would put a torn copy in its place.  A writer that
  // holds it already is waited for like any holder; one that comes later
  // is refused until the handle closes, just before the rename.
  Opened OpenCurrent() override {
    Opened opened = OpenAt(final_, GENERIC_READ, kShareReading, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    read_.asked = opened || opened.status == Status::kMissing;
    read_.present = bool(opened);
    if (opened) read_.known = GetFileInformationByHandle(HandleOf(*opened.file), &read_.info) != 0;
    return opened;
  }

  File* CreateWork(const std::string& name) override {
    if (!IsBareName(name)) return nullptr;
    Work work;
    work.path = Join(folder_, name);
    // Written only through this handle, which also gives it the old file's
    // security; nobody else may write it meanwhile.  The most access that
    // the system grants: the SACL only with the privilege; the owner and
    // group not where the folder gives "modify" but not "full control";
    // the DACL always, as the file's owner.
    const DWORD kAccess[] = {GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY,
                             GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, GENERIC_WRITE | WRITE_DAC};
    Opened opened;
    for (DWORD access : kAccess) {
      const bool sacl = (access & ACCESS_SYSTEM_SECURITY) != 0;
      ScopedPrivilege security(sacl ? SE_SECURITY_NAME : nullptr);
      if (sacl && !security.enabled()) continue;
      opened = CreateInFolder(work.path, access, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
      if (opened) {
        work.access = access;
        break;
      }
      // A name that is taken, or a folder that cannot be made, stays so.
      if (opened.status == Status::kMissing || AttributesAt(work.path) != INVALID_FILE_ATTRIBUTES) return nullptr;
    }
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

  // The old file's owner, group and DACL (and SACL, where the process may
  // read and set it) onto the work file, through its handle.
  bool KeepProperties() override {
    if (works_.empty() || !works_.back().file) return false;
    Work& work = works_.back();
    HANDLE target = HandleOf(*work.file);
    if (target == INVALID_HANDLE_VALUE) return false;

    SECURITY_INFORMATION wanted = DACL_SECURITY_INFORMATION;
    if (work.access & WRITE_OWNER) wanted |= OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    HANDLE old = INVALID_HANDLE_VALUE;
    if (work.access & ACCESS_SYSTEM_SECURITY) {
      ScopedPrivilege security(SE_SECURITY_NAME);
      if (security.enabled()) {
        old = CreateFileAt(final_, READ_CONTROL | ACCESS_SYSTEM_SECURITY, kShareAll, OPEN_EXISTING, 0);
      }
      if (old != INVALID_HANDLE_VALUE) wanted |= SACL_SECURITY_INFORMATION;
    }
    if (old == INVALID_HANDLE_VALUE) old = CreateFileAt(final_, READ_CONTROL, kShareAll, OPEN_EXISTING, 0);
    if (old == INVALID_HANDLE_VALUE) {
      // No old file, nothing to keep: the work file has what its folder gave.
      DWORD error = GetLastError();
      return IsNotFound(error) || Noted(error);
    }
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(old, SE_FILE_OBJECT, wanted, &owner, &group, &dacl, &sacl, &descriptor);
    CloseHandle(old);
    if (error != ERROR_SUCCESS) return Noted(error);

    // Inherited entries come from the folder again, as they did for the old
    // file, unless the old file's lists were protected from inheritance.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (wanted & SACL_SECURITY_INFORMATION) {
      inheritance |= (control & SE_SACL_PROTECTED) ? PROTECTED_SACL_SECURITY_INFORMATION
                                                   : UNPROTECTED_SACL_SECURITY_INFORMATION;
    }
    // Another owner than the process's own needs the restore privilege; a
    // process without it keeps the rest, as a POSIX run that may not chown.
    error = SetSecurityInfo(target, SE_FILE_OBJECT, wanted | inheritance, owner, group, dacl, sacl);
    if (error != ERROR_SUCCESS && (wanted & OWNER_SECURITY_INFORMATION)) {
      ScopedPrivilege restore(SE_RESTORE_NAME);
      if (restore.enabled()) error = SetSecurityInfo(target, SE_FILE_OBJECT, wanted | inheritance, owner, group, dacl, sacl);
    }
    if (error != ERROR_SUCCESS && (wanted & OWNER_SECURITY_INFORMATION)) {
      error = SetSecurityInfo(target, SE_FILE_OBJECT, (wanted & ~OWNER_SECURITY_INFORMATION) | inheritance, nullptr,
                              group, dacl, sacl);
    }
    LocalFree(descriptor);
    return error == ERROR_SUCCESS || Noted(error);
  }

  bool PutInPlace() override {
    if (works_.empty() || !works_.back().file || works_.back().placed) return false;
    Work& work = works_.back();
    // Renamed by its name: Windows before Vista renames no open file through
    // its handle, and our own handle does not share deletion.
    bool closed = work.file->Close();
    if (!closed) error_ = work.file->ErrorText();
    work.file.reset();
    if (!closed) return false;
    if (SavedMeanwhile()) {
      changed_ = true;
      error_ = "the target was saved meanwhile";
      return false;
    }
    if (Place(work.path)) {
      work.placed = true;
      return true;
    }
    // The old file was there and is no longer at its name, and the new one
    // could not take it: the work file may now be the only copy, so it stays.
    if (had_old_ && AttributesAt(final_) == INVALID_FILE_ATTRIBUTES && IsNotFound(GetLastError())) {
      work.kept = true;
      kept_ = Utf8Of(ShortForm(WideOf(work.path)));
    }
    return false;
  }

  std::string ErrorText() const override { return error_; }
  bool Changed() const override { return changed_; }
  std::string KeptWork() const override { return kept_; }

 private:
  // The file that OpenCurrent read, as it was then.
  struct Read {
    bool asked = false;  // OpenCurrent found the file or found it missing
    bool present = false;
    bool known = false;  // `info` holds its index, size and last write
    BY_HANDLE_FILE_INFORMATION info{};
  };

  // Whether another program saved the file at the name since OpenCurrent
  // read it: a file made where there was none, or another file there (a
  // save that deletes and writes anew, or renames a new file over the old
  // one, which Windows allows while the run's read shares deletion, as
  // newer NTFS deletes and renames at once), or the same one written to
  // after the run's handle closed.  The new version was made from another
  // one, and putting it in place would undo that save.  A file that is no
  // longer there is not a save: the rename makes it anew, or, where it
  // cannot, the work file is kept (PutInPlace).  Without a read, there is
  // nothing to compare with.
  bool SavedMeanwhile() const {
    if (!read_.asked) return false;
    HANDLE now = CreateFileAt(final_, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    if (now == INVALID_HANDLE_VALUE) return !read_.present && !IsNotFound(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(now, &info) != 0;
    CloseHandle(now);
    if (!read_.present) return true;
    if (!known || !read_.known) return false;
    const BY_HANDLE_FILE_INFORMATION& was = read_.info;
    return info.dwVolumeSerialNumber != was.dwVolumeSerialNumber || info.nFileIndexHigh != was.nFileIndexHigh ||
           info.nFileIndexLow != was.nFileIndexLow || info.nFileSizeHigh != was.nFileSizeHigh ||
           info.nFileSizeLow != was.nFileSizeLow ||
           CompareFileTime(&info.ftLastWriteTime, &was.ftLastWriteTime) != 0;
  }

  struct Work {
    SysPath path;
    std::unique_ptr<File> file;
    DWORD access = 0;  // what its handle may do
    bool placed = false;
    bool kept = false;
  };

  static bool IsBareName(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/:") == std::string::npos;
  }

  bool Noted(DWORD error) {
    error_ = SystemText(error);
    return false;
  }

  // CREATE_NEW in the final file's folder, which is made first when it is
  // missing (a target whose folder does not exist yet).
  Opened CreateInFolder(const SysPath& path, DWORD access, DWORD share, DWORD flags) {
    Opened opened = OpenAt(path, access, share, CREATE_NEW, flags);
    if (opened || opened.status != Status::kMissing) return opened;
    if (!CreateMissingDirectories(folder_, &made_)) return opened;
    return OpenAt(path, access, share, CREATE_NEW, flags);
  }

  // The work file in place of the final file, in one rename, tried again
  // for about two seconds while another program holds either file.  The
  // old file's attributes are made normal just before each try, so that
  // read-only does not refuse the rename, and put back at once when it
  // fails: a run killed while it waits between tries (an installer's
  // Cancel while a scanner holds the target) leaves them as they were.
  bool Place(const SysPath& work) {
    constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const DWORD before = AttributesAt(final_);
    const bool clear = before != INVALID_FILE_ATTRIBUTES && (before & kClearedAttributes) != 0;
    const SysPath keeper = clear ? KeepOtherNames(work) : SysPath();
    DWORD error = 0;
    for (int attempt = 1;; ++attempt) {
      const bool cleared = clear && SetAttributesAt(final_, FILE_ATTRIBUTE_NORMAL);
      if (MoveFileAt(work, final_, kMoveFlags)) {
        // Write-through need not reach the folder's entries (under Wine the
        // move is a plain rename()); the folder's own flush does.
        FlushDirectory(folder_);
        if (!keeper.utf16.empty()) GiveBack(keeper, before);
        return true;
      }
      error = GetLastError();
      const bool last = attempt == kAttempts || !IsTransient(error);
      if (last && !keeper.utf16.empty()) {
        GiveBack(keeper, before);
      } else if (cleared) {
        SetAttributesAt(final_, before);
      }
      if (last) break;
      Sleep(kRetryMilliseconds);
    }
    Noted(error);
    return false;
  }

  // Attributes belong to a file, not to one of its names: a target with
  // other names (hard links), which keep the old file, would lose its
  // read-only, hidden and system attributes under all of them with the
  // clearing.  So a name of the run's own for the old file, beside the work
  // file ("27502.old"), is made before the first try, to reach that file
  // once the rename has taken the target's name; empty where the target has
  // one name only or the name cannot be made.
  SysPath KeepOtherNames(const SysPath& work) {
    HANDLE old = CreateFileAt(final_, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    if (old == INVALID_HANDLE_VALUE) return SysPath();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool linked = GetFileInformationByHandle(old, &info) && info.nNumberOfLinks > 1;
    CloseHandle(old);
    if (!linked) return SysPath();
    SysPath keeper = InSystemForm(work.utf16 + L".old");
    if (!CreateHardLinkW(keeper.utf16.c_str(), final_.utf16.c_str(), nullptr)) return SysPath();
    return keeper;
  }

  // The run's own name `keeper` of the old file, its attributes normal,
  // goes, and the file gets `attributes` back.  Opened for deletion on
  // close while the file is not yet read-only (a read-only name cannot be
  // deleted), given its attributes by that name, then closed.
  static void GiveBack(const SysPath& keeper, DWORD attributes) {
    HANDLE handle = CreateFileAt(keeper, DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_DELETE_ON_CLOSE);
    SetAttributesAt(keeper, attributes);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }

  static bool IsTransient(DWORD error) { return IsSharingDenial(error) || error == ERROR_ACCESS_DENIED; }

  SysPath final_;
  SysPath folder_;
  std::vector<Work> works_;
  std::vector<SysPath> made_;  // folders made for the file, outermost first
  bool had_old_;  // the file was there when the lock was taken
  Read read_;
  bool changed_ = false;
  std::string error_;
  std::string kept_;
  Lock lock_;
};

}  // namespace

std::unique_ptr<Replacement> MakeReplacement(SysPath final_path, Lock lock, bool exists) {
  return std::make_unique<Win32Replacement>(std::move(final_path), std::move(lock), exists);
}

}  // namespace zevrin::platform::win32
