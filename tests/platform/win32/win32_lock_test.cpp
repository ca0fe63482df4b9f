// The run's lock under the real system (Wine on the build machine): the lock
// file beside the target, what others can do to it, hand-overs in a long
// queue, and one lock per file however a missing folder is spelled.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_lock.h"
#include "support/test_support.h"
#include "platform/win32/win32_thread.h"

namespace zevrin::platform {
namespace {

using testing::Exists;
using testing::ScratchDir;
using testing::Thread;
using testing::WriteBytes;
using Clock = std::chrono::steady_clock;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A thread of its own, joined on destruction; a second thread stands for a
// second run.
// BeginReplacement from another thread, as another run would try: whether
// it got the lock, and how long it took.
struct Attempt {
  bool got = false;
  Status status = Status::kFailed;
  long long took = 0;
};
Attempt TryFromAnotherThread(const std::string& path, int wait_ms) {
  Attempt attempt;
  Thread([&] {
    const auto start = Clock::now();
    Begun begun = CurrentEnv().BeginReplacement(path, wait_ms);
    attempt.took = MillisecondsSince(start);
    attempt.got = bool(begun);
    attempt.status = begun.status;
  }).join();
  return attempt;
}

std::string SidText(PSID sid) {
  char name[256];
  char domain[256];
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return "?";
  return std::string(domain) + "\\" + name;
}

// ---- The lock file -----------------------------------------------------------

// While a run holds the lock, the lock file stands beside the target, and
// nothing another program may do with it (read it, hold it for its
// attributes or its security) keeps the next run out once the holder is
// done.  Nothing is left behind.
TEST(Win32LockTest, TheLockFileIsOpenToItsHolderAlone) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  const std::string lock_file = target + ".zevrin-lock";
  WriteBytes(target, "old");
  HANDLE attributes = INVALID_HANDLE_VALUE;
  {
    Begun held = env.BeginReplacement(target, 5000);
    ASSERT_TRUE(held) << held.error;
    ASSERT_TRUE(Exists(lock_file));
    for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{GENERIC_READ | GENERIC_WRITE}}) {
      HANDLE reader = CreateFileA(lock_file.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(reader, INVALID_HANDLE_VALUE) << "opened for access " << std::hex << access;
      EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
      if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    }
    // Attributes and security need no sharing: anyone who may list the
    // folder can hold such a handle, for as long as they like.
    attributes = CreateFileA(lock_file.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(attributes, INVALID_HANDLE_VALUE) << GetLastError();

    // Held: another run waits, and gives up after its bound.
    Attempt waiting = TryFromAnotherThread(target, 300);
    EXPECT_FALSE(waiting.got);
    EXPECT_EQ(waiting.status, Status::kTimedOut);
    EXPECT_GE(waiting.took, 250);
  }
  // Released while the attribute handle is still open: the next run gets
  // the lock at once.
  Attempt next = TryFromAnotherThread(target, 5000);
  EXPECT_TRUE(next.got);
  EXPECT_LT(next.took, 1000);
  CloseHandle(attributes);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"registry.ini"});
}

// The descriptor that a lock file is made with grants this user and the
// Administrators, nobody else, and inherits nothing from the folder.  (Wine
// keeps no security descriptor of a file, so it is read here as made, not
// from the file.)
TEST(Win32LockTest, TheLockFileGrantsItsCreatorAndTheAdministrators) {
  win32::LockSecurity security;
  ASSERT_NE(security.attributes(), nullptr) << GetLastError();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(security.attributes()->lpSecurityDescriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(security.attributes()->lpSecurityDescriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everyone in";
  EXPECT_EQ(dacl, security.dacl());
  std::vector<std::string> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    EXPECT_EQ(ace->Mask, DWORD{FILE_ALL_ACCESS});
    EXPECT_EQ(header->AceFlags, 0) << "inherited by nothing";
    granted.push_back(SidText(&ace->SidStart));
  }
  char user[256];
  DWORD user_size = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &user_size));
  ASSERT_EQ(granted.size(), 2u) << ::testing::PrintToString(granted);
  EXPECT_EQ(granted[0].substr(granted[0].find('\\') + 1), user) << granted[0];
  EXPECT_EQ(granted[1], "BUILTIN\\Administrators");
}

// What the DACL of the file at `path` lets everyone, the users or the
// authenticated users do (the union of their allowed entries' masks, made
// generic-free); ~0 when it cannot be read.
DWORD GrantedToOthers(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ~DWORD{0};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &descriptor);
  CloseHandle(file);
  if (error != ERROR_SUCCESS) return ~DWORD{0};
  if (!dacl) {
    LocalFree(descriptor);
    return FILE_ALL_ACCESS;  // no DACL: everyone may do everything
  }
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID everyone = nullptr;
  PSID users = nullptr;
  PSID authenticated = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users);
  AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &authenticated);
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD granted = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if (EqualSid(sid, everyone) || EqualSid(sid, users) || EqualSid(sid, authenticated)) {
      DWORD mask = ace->Mask;
      MapGenericMask(&mask, &mapping);
      granted |= mask;
    }
  }
  FreeSid(everyone);
  FreeSid(users);
  FreeSid(authenticated);
  LocalFree(descriptor);
  return granted;
}

// Gives the file at `path` the DACL written in SDDL.
bool SetDacl(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  HANDLE file = CreateFileA(path.c_str(), WRITE_DAC | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool set = file != INVALID_HANDLE_VALUE &&
                   SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                   nullptr) == ERROR_SUCCESS;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  LocalFree(descriptor);
  return set;
}

// The file's last write time; zero when it cannot be read.
ULONGLONG LastWriteOf(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FILETIME written{};
  const bool got = GetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
  return got ? (ULONGLONG{written.dwHighDateTime} << 32) | written.dwLowDateTime : 0;
}

ULONGLONG Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

// A lock file that a run could not delete (the power went) holds nobody
// out; the next run takes it over and removes it.  It may have been left
// open to everyone and with any time: while the new holder holds it, no one
// else is granted anything, and its last write time is the new holder's,
// so that those who wait see a new holder.
TEST(Win32LockTest, ALeftLockFileIsTakenOver) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  const std::string lock_file = target + ".zevrin-lock";
  WriteBytes(target, "old");
  WriteBytes(lock_file, "");
  // What a holder may do that others must not.
  constexpr DWORD kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE;
  ASSERT_TRUE(SetDacl(lock_file, "D:(A;;FA;;;WD)"));
  ASSERT_EQ(GrantedToOthers(lock_file) & kChanges, kChanges);
  HANDLE left = CreateFileA(lock_file.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(left, INVALID_HANDLE_VALUE);
  FILETIME long_ago{0x12345678, 0x01B00000};  // in 1994
  ASSERT_TRUE(SetFileTime(left, &long_ago, &long_ago, &long_ago));
  CloseHandle(left);
  const ULONGLONG before = Now();
  {
    Begun held = CurrentEnv().BeginReplacement(target, 5000);
    ASSERT_TRUE(held) << held.error;
    // (Wine keeps a DACL as the file's mode bits, in which others may
    // still read; Windows keeps the lock's own DACL, in which they may not.)
    EXPECT_EQ(GrantedToOthers(lock_file) & kChanges, 0u) << std::hex << GrantedToOthers(lock_file);
    EXPECT_GE(LastWriteOf(lock_file) + 20000000, before) << "the left file's time was kept";
  }
  Attempt next = TryFromAnotherThread(target, 5000);
  EXPECT_TRUE(next.got);
  EXPECT_LT(next.took, 1000);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"registry.ini"});
}

// A lock file that others moved out of its name on their way out (the
// lock file's name, a dot and 16 hex digits) and that nobody holds any
// more is removed by the next run that takes the lock: Wine leaves one for
// a holder killed between that rename and its close.  One that a live run
// still holds stays for that run to delete, and other names stay.
TEST(Win32LockTest, LockFilesMovedAwayAndLeftAreRemoved) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  WriteBytes(target, "old");
  struct Case {
    std::string name;
    bool held;  // as its holder holds it, between its rename and its close
    bool stays;
  } cases[] = {
      {"registry.ini.zevrin-lock.0000002A0001F3C4", false, false},
      {"registry.ini.zevrin-lock.0123456789abcdef", false, false},
      {"REGISTRY.INI.zevrin-lock.0000002B0001F3C4", false, false},
      {"registry.ini.zevrin-lock.000000300002A9E0", true, true},
      {"registry.ini.zevrin-lock.0123456789ABCDE", false, true},
      {"registry.ini.zevrin-lock.0123456789ABCDEF0", false, true},
      {"registry.ini.zevrin-lock.0123456789ABCDEG", false, true},
      {"registry.ini.zevrin-lock.backup", false, true},
      {"other.ini.zevrin-lock.0000002A0001F3C4", false, true},
  };
  std::vector<HANDLE> holders;
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBytes(dir.File(c.name), ""));
    if (c.held) {
      holders.push_back(CreateFileA(dir.File(c.name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(holders.back(), INVALID_HANDLE_VALUE);
    }
  }
  {
    Begun held = CurrentEnv().BeginReplacement(target, 5000);
    ASSERT_TRUE(held) << held.error;
  }
  for (const Case& c : cases) EXPECT_EQ(Exists(dir.File(c.name)), c.stays) << c.name;
  for (HANDLE holder : holders) CloseHandle(holder);
}

// A lock file that opens with "access denied" is one that a holder deleted
// while someone else held it open for its attributes (Windows keeps it,
// marked for deletion, until that handle closes; Wine removes it at once),
// or a folder at its name: a run waits for it to go, and gives up after its
// bound when it does not.
TEST(Win32LockTest, ALockFileThatDeniesAccessIsWaitedFor) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  const std::string lock_file = target + ".zevrin-lock";
  WriteBytes(target, "old");
  struct Way {
    const char* name;
    std::function<bool(HANDLE&)> make;  // true when the lock file then denies access
    std::function<void(HANDLE)> remove;
  } ways[] = {
      {"marked for deletion",
       [&](HANDLE& reader) {
         WriteBytes(lock_file, "");
         reader = CreateFileA(lock_file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0,
                              nullptr);
         return reader != INVALID_HANDLE_VALUE && DeleteFileA(lock_file.c_str());
       },
       [](HANDLE reader) { CloseHandle(reader); }},
      {"a folder", [&](HANDLE&) { return CreateDirectoryA(lock_file.c_str(), nullptr) != 0; },
       [&](HANDLE) { RemoveDirectoryA(lock_file.c_str()); }},
  };
  struct Case {
    const char* name;
    int bound;
    DWORD removed_after;  // INFINITE: only after the run
  } cases[] = {
      {"gone within the bound", 5000, 500},
      {"there for the whole bound", 600, INFINITE},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      const std::string name = std::string(way.name) + ", " + c.name;
      HANDLE reader = INVALID_HANDLE_VALUE;
      ASSERT_TRUE(way.make(reader)) << name;
      HANDLE opened = CreateFileA(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      const DWORD error = GetLastError();
      if (opened != INVALID_HANDLE_VALUE) {
        // This system lets the name be opened again at once (Wine).
        CloseHandle(opened);
        way.remove(reader);
        continue;
      }
      ASSERT_EQ(error, DWORD{ERROR_ACCESS_DENIED}) << name;
      Attempt attempt;
      {
        Thread remove([&] {
          if (c.removed_after == INFINITE) return;
          Sleep(c.removed_after);
          way.remove(reader);
        });
        attempt = TryFromAnotherThread(target, c.bound);
      }
      if (c.removed_after == INFINITE) way.remove(reader);
      if (c.removed_after != INFINITE) {
        EXPECT_TRUE(attempt.got) << name << ": status " << static_cast<int>(attempt.status);
        EXPECT_GE(attempt.took, static_cast<long long>(c.removed_after) - 50) << name;
      } else {
        EXPECT_FALSE(attempt.got) << name;
        EXPECT_EQ(attempt.status, Status::kTimedOut) << name;
        EXPECT_GE(attempt.took, c.bound - 50) << name;
      }
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"registry.ini"}) << name;
    }
  }
}

// ---- A long queue ---------------------------------------------------------------

// A new file at the lock file's name, the old one renamed away before it is
// closed, as a waiter sees the lock pass from one run to the next without
// ever being free.  Opened as the runs open it.
HANDLE HoldLockFile(const std::string& lock_file) {
  return CreateFileA(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                     OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// While the lock keeps changing hands, a run waits past its bound; one
// holder that keeps it for the whole bound makes it give up.
TEST(Win32LockTest, ARunWaitsWhileTheLockChangesHands) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  const std::string lock_file = target + ".zevrin-lock";
  WriteBytes(target, "old");
  // Each holder keeps the lock well within the bound, so that a holder's
  // Sleep overrun on a busy machine is no hand-over missed; all of them
  // keep it far beyond the bound.
  constexpr int kBound = 1200;
  constexpr int kHolders = 8;
  constexpr DWORD kHeldMs = 400;

  HANDLE held = HoldLockFile(lock_file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  Attempt queued;
  Thread waiter([&] {
    const auto start = Clock::now();
    Begun begun = CurrentEnv().BeginReplacement(target, kBound);
    queued.took = MillisecondsSince(start);
    queued.got = bool(begun);
    queued.status = begun.status;
  });
  for (int k = 1; k < kHolders; ++k) {
    Sleep(kHeldMs);
    if (k == 1) {
      // The first hand-over as the next holder marks the file it took, on
      // a file system that gave it the old one's index and times.
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      SetFileTime(held, &now, nullptr, &now);
      continue;
    }
    // A new file, the old one renamed away before it is closed.  The name
    // is free for a moment, in which the waiter may get in; by then it has
    // waited past its bound.
    const std::string away = lock_file + ".away" + std::to_string(k);
    MoveFileExA(lock_file.c_str(), away.c_str(), 0);
    DeleteFileA(away.c_str());
    HANDLE next = HoldLockFile(lock_file);
    CloseHandle(held);
    held = next;
    if (held == INVALID_HANDLE_VALUE) break;  // the waiter got in
  }
  if (held != INVALID_HANDLE_VALUE) {
    Sleep(kHeldMs);
    CloseHandle(held);
  }
  waiter.join();
  EXPECT_TRUE(queued.got) << "gave up after " << queued.took << " ms";
  EXPECT_GE(queued.took, 2 * static_cast<long long>(kHeldMs)) << "did not wait for the holders";

  // One holder, no hand-over: given up after the bound, not before.
  held = HoldLockFile(lock_file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Attempt stuck = TryFromAnotherThread(target, kBound);
  CloseHandle(held);
  EXPECT_FALSE(stuck.got);
  EXPECT_EQ(stuck.status, Status::kTimedOut);
  EXPECT_GE(stuck.took, kBound - 50);
  EXPECT_LT(stuck.took, kBound + 1500);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"registry.ini"});
}

// ---- One lock per file ------------------------------------------------------------

// A target in folders that do not exist yet takes one lock however the
// existing part of its path is spelled (an 8.3 name, forward slashes, "..",
// other case); another file's lock is apart.  The folders made for the lock
// are removed again when the run puts nothing in them.
TEST(Win32LockTest, AMissingFolderSpelledAnyWayTakesOneLock) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string existing = dir.File("long folder name");
  ASSERT_TRUE(CreateDirectoryA(existing.c_str(), nullptr));
  // The folder's own 8.3 name, as the directory lists it.  (Wine cannot
  // give a short form of every folder above: not of its prefix's.)
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(existing.c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  const std::string short_name = found.cAlternateFileName;
  ASSERT_FALSE(short_name.empty()) << "no 8.3 name";
  const std::string target = existing + "\\new\\deeper\\registry.ini";
  const std::string spellings[] = {
      dir.File(short_name) + "\\new\\deeper\\registry.ini",
      testing::ForwardSlashes(target),
      dir.File("LONG FOLDER NAME\\NEW\\DEEPER\\REGISTRY.INI"),
      existing + "\\..\\long folder name\\new\\deeper\\registry.ini",
  };
  {
    Begun held = env.BeginReplacement(target, 5000);
    ASSERT_TRUE(held) << held.error;
    for (const std::string& spelling : spellings) {
      Attempt other = TryFromAnotherThread(spelling, 300);
      EXPECT_FALSE(other.got) << spelling;
      EXPECT_EQ(other.status, Status::kTimedOut) << spelling;
    }
    EXPECT_TRUE(TryFromAnotherThread(existing + "\\new\\deeper\\other.ini", 300).got);
    // The other way round: the 8.3 spelling holds, the plain one waits.
    held.replacement.reset();
    held = env.BeginReplacement(spellings[0], 5000);
    ASSERT_TRUE(held) << held.error;
    EXPECT_FALSE(TryFromAnotherThread(target, 300).got);
  }
  EXPECT_EQ(testing::EntriesOf(existing), std::vector<std::string>{}) << "the new folders were left";
}

}  // namespace
}  // namespace zevrin::platform
