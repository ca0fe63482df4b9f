// The run's lock: a lock file beside the target.
//
// Only those who may write in the target's folder can create the lock file,
// and its security descriptor lets only its creator and the Administrators
// open it.  It is held open with no sharing but deletion, so no one can open
// it to read or write while a run holds it, and it is deleted on close,
// which the system does for a process that dies.  A named mutex, which it
// replaces, can be created first and held by any user of the machine.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_lock.h"

namespace zevrin::platform::win32 {
namespace {

// Opens the lock file, making it when it is not there.  Every run asks for
// reading and writing and shares only deletion, so a second open fails
// with a sharing violation while the first is held.  A lock file that a run
// left behind without deleting it (a power loss) is opened and taken over.
HANDLE OpenLockFile(const SysPath& path, SECURITY_ATTRIBUTES* security) {
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.utf16.c_str(), kAccess, FILE_SHARE_DELETE, security, OPEN_ALWAYS, kFlags, nullptr);
}

// The path with `suffix` after its last component; a long result takes the
// "\\?\" form.
SysPath WithSuffix(const SysPath& path, const char* suffix) {
  SysPath named = path;
  named.utf16 += Widen(suffix);
  return InSystemForm(named.utf16);
}

// Which file stands at the lock file's name: one holder's file, seen
// without disturbing it.  Attribute access alone never meets sharing.  Each
// new holder makes a new file: its file index differs, or, where a file
// system hands the same index on (Wine over ext4 reuses inode numbers), its
// last write time, which the holder sets when it takes the lock.  The
// creation time is not enough by itself: NTFS's name tunnelling gives a file
// made under a name that was deleted moments before the old file's
// creation time.
struct Holder {
  bool present = false;
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  FILETIME written{};

  bool operator==(const Holder& other) const {
    return present == other.present && volume == other.volume && index_high == other.index_high &&
           index_low == other.index_low && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime;
  }
};

Holder HolderOf(HANDLE file) {
  Holder holder;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return holder;
  holder.present = true;
  holder.volume = info.dwVolumeSerialNumber;
  holder.index_high = info.nFileIndexHigh;
  holder.index_low = info.nFileIndexLow;
  holder.written = info.ftLastWriteTime;
  return holder;
}

Holder Observe(const SysPath& path) {
  HANDLE file = CreateFileAt(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file != INVALID_HANDLE_VALUE) {
    Holder holder = HolderOf(file);
    CloseHandle(file);
    return holder;
  }
  Holder holder;
  holder.present = !IsNotFound(GetLastError());
  return holder;
}

// A lock file is always empty: a file with bytes at its name (a target of
// that name, someone's own file) is not ours to lock, let alone to delete
// on close, which taking it over would do.  The file itself is asked, not
// what a link at its name points to.
bool HoldsBytes(const SysPath& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(path.utf16.c_str(), GetFileExInfoStandard, &data) &&
         !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0);
}

// Removes the folders that a run made, deepest first, while they are empty;
// a folder that holds anything (the new target, a kept work file, another
// run's lock file) stays, and so do those above it.
void RemoveFolders(std::vector<SysPath>& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
    if (!RemoveDirectoryAt(*folder)) break;
  }
  made.clear();
}

// A name of this process's own beside the lock file, for its last moments.
SysPath RetiringName(const SysPath& path) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08lX%08lX", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long>(GetTickCount()));
  return WithSuffix(path, suffix);
}

std::wstring UpperCase(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// "<lock file's name>.<16 hex digits>": a name that RetiringName gives, in any
// case (runs through other spellings of a missing target's name make its
// lock file in theirs).
bool IsRetiringName(const std::wstring& name, const std::wstring& lock_name) {
  if (name.size() != lock_name.size() + 17 || UpperCase(name.substr(0, lock_name.size())) != UpperCase(lock_name) ||
      name[lock_name.size()] != L'.') {
    return false;
  }
  for (std::size_t i = lock_name.size() + 1; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

// Removes the lock files that earlier holders renamed away and that are
// still there: Windows deletes one when its holder's handle closes, also
// for a killed holder, but not after a power loss; Wine deletes a
// delete-on-close file only under the name it was opened with, so a holder
// killed between its rename and its close leaves it for good.  A file that
// a live run still holds (for reading and writing) does not open without
// sharing those, and stays for that run to delete.
void RemoveRetiredLockFiles(const SysPath& lock_path) {
  const std::wstring lock_name = LeafOf(lock_path);
  const std::wstring folder = LongForm(WideOf(ParentOf(lock_path)));
  const std::wstring prefix = folder.back() == L'\\' ? folder : folder + L"\\";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((prefix + lock_name + L".*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!IsRetiringName(found.cFileName, lock_name)) continue;
    HANDLE left = CreateFileW((prefix + found.cFileName).c_str(), DELETE, FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (left != INVALID_HANDLE_VALUE) CloseHandle(left);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

LockSecurity::LockSecurity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user_.resize(size);
  const bool have_user = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  CloseHandle(token);
  if (!have_user) return;
  PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &admins_)) {
    admins_ = nullptr;
    return;
  }
  const DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE)) +
                         GetLengthSid(user) + GetLengthSid(admins_);
  acl_.resize(acl_size);
  ACL* acl = reinterpret_cast<ACL*>(acl_.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, admins_) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  ready_ = true;
}

LockSecurity::~LockSecurity() {
  if (admins_) FreeSid(admins_);
}

void LockSecurity::Apply(HANDLE file) {
  if (!ready_) return;
  SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                  nullptr, nullptr, reinterpret_cast<ACL*>(acl_.data()), nullptr);
}

SysPath LockFileOf(const SysPath& final_path) {
  // The longest name that NTFS, FAT32 and exFAT hold, in UTF-16 units.
  constexpr std::size_t kLongestName = 255;
  const std::wstring leaf = LeafOf(final_path);
  SysPath lock = final_path;
  lock.utf16.resize(lock.utf16.size() - leaf.size());
  lock.utf16 += LockFileName(leaf, kLongestName);
  return InSystemForm(lock.utf16);
}

std::wstring LockKey(const SysPath& final_path) {
  std::wstring key = ShortForm(WideOf(final_path));
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

Lock::Lock(HANDLE file, SysPath path, std::wstring key, std::vector<SysPath> made)
    : file_(file), path_(std::move(path)), key_(std::move(key)), made_(std::move(made)) {}

void Lock::Release() {
  if (file_ != INVALID_HANDLE_VALUE) {
    // Anyone who may list the folder may open the lock file for its
    // attributes, which no sharing refuses.  Deleted under its own name
    // while such a handle is open, it would stay there, marked for deletion,
    // and no run could make it again until that handle closed.  Renamed
    // first, it stays marked under a name of its own instead.
    if (Observe(path_) == HolderOf(file_)) {
      SysPath retiring = RetiringName(path_);
      if (MoveFileAt(path_, retiring, 0)) DeleteFileAt(retiring);
    }
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  RemoveFolders(made_);
}

Status TakeLock(const SysPath& final_path, DWORD bound_ms, Lock& lock, std::string& error) {
  LockSecurity security;
  if (!security.attributes()) {
    error = "the lock file's security descriptor could not be made: " + SystemText(GetLastError());
    return Status::kFailed;
  }
  const SysPath path = LockFileOf(final_path);
  std::vector<SysPath> made;
  Holder seen = Observe(path);
  DWORD since = GetTickCount();
  int refused = 0;
  int unmade = 0;
  for (;;) {
    if (HoldsBytes(path)) {
      error = "the lock file's name holds something else";
      RemoveFolders(made);
      return Status::kFailed;
    }
    HANDLE file = OpenLockFile(path, security.attributes());
    if (file != INVALID_HANDLE_VALUE) {
      // A fresh mark for those who wait, whatever the file system kept of
      // an earlier lock file of that name.
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      SetFileTime(file, &now, nullptr, &now);
      security.Apply(file);
      RemoveRetiredLockFiles(path);
      lock = Lock(file, path, LockKey(final_path), std::move(made));
      return Status::kOk;
    }
    const DWORD open_error = GetLastError();
    if (open_error == ERROR_PATH_NOT_FOUND) {
      // The folder is missing, or a run that made it and then changed
      // nothing has just removed it again.  (Missing again and again while
      // the system says it is there: something at its name is no folder.)
      if (++unmade > 10 || !CreateMissingDirectories(ParentOf(path), &made)) {
        error = SystemText(GetLastError());
        RemoveFolders(made);
        return Status::kFailed;
      }
      continue;
    }
    const bool held = IsSharingDenial(open_error) || open_error == ERROR_ACCESS_DENIED ||
                      open_error == ERROR_FILE_NOT_FOUND;
    const Holder now = Observe(path);
    // Access denied with no lock file there: the folder does not let us
    // make one (a few tries, in case a holder had just let go).
    refused = open_error == ERROR_ACCESS_DENIED && !now.present ? refused + 1 : 0;
    if (!held || refused >= 3) {
      error = SystemText(open_error);
      RemoveFolders(made);
      return Status::kFailed;
    }
    if (!(now == seen)) {
      seen = now;
      since = GetTickCount();
    } else if (GetTickCount() - since >= bound_ms) {
      error = "another run kept the file locked";
      RemoveFolders(made);
      return Status::kTimedOut;
    }
    Sleep(kRetryMilliseconds);
  }
}

}  // namespace zevrin::platform::win32
