// The program's folder, opened once.  Files in it are opened through the
// folder's handle (NtCreateFile relative to it, the system's own form of
// openat), so that a folder renamed or replaced since the start is never
// mistaken for the one the program started from.
#include <windows.h>

#include <winternl.h>

#include <string>

#include "platform/win32/win32_files.h"
#include "platform/win32/win32_program.h"

namespace zevrin::platform::win32 {
namespace {

using CreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                            PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFunction = ULONG(NTAPI*)(NTSTATUS);

template <typename Function>
Function FromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);

}  // namespace

ProgramFolder::ProgramFolder() : program_(ProgramFile()) {
  const std::size_t cut = LastBackslash(program_);
  if (cut == std::wstring::npos) {
    program_.clear();
    return;
  }
  // "C:\Zevrin.exe" lies in "C:\", every other program in a folder named
  // without its last backslash.
  const bool root = cut > 0 && program_[cut - 1] == L':';
  folder_path_ = FromSystem(program_.substr(0, root ? cut + 1 : cut));
  folder_ = CreateFileAt(folder_path_, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

ProgramFolder::~ProgramFolder() {
  if (folder_ != INVALID_HANDLE_VALUE) CloseHandle(folder_);
}

// The folder that the handle holds still has a name that leads to it (where
// the system tells the name of a handle: from Windows Vista on, and under
// Wine for renames made through Windows calls; otherwise the name it had).
bool ProgramFolder::FolderStillThere() const {
  const std::wstring now = FinalPathOf(folder_);
  const SysPath at = now.empty() ? folder_path_ : FromSystem(now);
  HANDLE there = CreateFileAt(at, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (there == INVALID_HANDLE_VALUE) return false;
  const bool same = SameFile(there, folder_);
  CloseHandle(there);
  return same;
}

Opened ProgramFolder::Open(const std::string& name) {
  if (program_.empty()) return Failure(Status::kFailed, "the program's path is unknown");
  static const auto create = FromNtdll<CreateFileFunction>("NtCreateFile");
  static const auto to_error = FromNtdll<StatusToErrorFunction>("RtlNtStatusToDosError");
  if (folder_ == INVALID_HANDLE_VALUE || !create) {
    // Nothing holds the folder: its name as it was at the start.
    const std::wstring folder = WideOf(folder_path_);
    const bool has_separator = !folder.empty() && folder.back() == L'\\';
    return OpenAt(FromSystem(folder + (has_separator ? L"" : L"\\") + Widen(name)), GENERIC_READ, kShareReading,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  }
  std::wstring relative = Widen(name);
  UNICODE_STRING object_name;
  object_name.Buffer = relative.data();
  object_name.Length = static_cast<USHORT>(relative.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder_, nullptr);
  NTSTATUS status = 0;
  for (int attempt = 1;; ++attempt) {
    HANDLE file = INVALID_HANDLE_VALUE;
    IO_STATUS_BLOCK io{};
    // Sharing no writing: an upgrade that writes the file in place is
    // waited for, or refused while the run reads, never read half written.
    status = create(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareReading,
                    FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status >= 0) return Adopt(file);
    if (status != kSharingViolation || attempt == kAttempts) break;
    Sleep(kRetryMilliseconds);
  }
  if (status == kObjectNameNotFound || status == kObjectPathNotFound) {
    // Nothing of that name in a folder that is gone (removed, or moved
    // where its name cannot be told) says nothing about what it held.
    if (FolderStillThere()) return Failure(Status::kMissing, SystemText(ERROR_FILE_NOT_FOUND));
    return Failure(Status::kFailed, "the program's folder is no longer where it was");
  }
  if (status == kFileIsADirectory) return Failure(Status::kNotRegular, "a directory");
  return Failure(Status::kFailed, SystemText(to_error ? to_error(status) : ERROR_GEN_FAILURE));
}

}  // namespace zevrin::platform::win32
