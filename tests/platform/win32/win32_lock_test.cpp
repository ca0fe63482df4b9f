// The run's lock under the real system (Wine on the build machine): the lock
// file beside the target, what others can do to it, hand-overs in a long
// queue, and one lock per file however a missing folder is spelled.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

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

using testing::ScratchDir;
using testing::Thread;
using testing::WriteBytes;
using Clock = std::chrono::steady_clock;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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

// A lock file that a run could not delete (the power went) holds nobody
// out; the next run takes it over and removes it.
TEST(Win32LockTest, ALeftLockFileIsTakenOver) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  WriteBytes(target, "old");
  WriteBytes(target + ".zevrin-lock", "");
  Attempt next = TryFromAnotherThread(target, 5000);
  EXPECT_TRUE(next.got);
  EXPECT_LT(next.took, 1000);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"registry.ini"});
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
  constexpr int kBound = 600;
  constexpr int kHolders = 6;
  constexpr DWORD kHeldMs = 400;  // each, within the bound; all of them far beyond it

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
