// The POSIX run lock: a lock file beside the target, the bound on the wait
// and a queue that outlasts the bound while the lock keeps changing hands.
// The bound is the BeginReplacement argument, so these cases wait for
// fractions of a second rather than the run's two minutes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using platform::Begun;
using platform::CurrentEnv;
using platform::Status;
using testing::NativePath;
using testing::ScratchDir;
using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(LockFileTest, IsMadeBesideTheTargetOwnerOnlyAndRemovedByItsHolder) {
  ScratchDir dir;
  const std::string lock = NativePath(dir.File("registry.ini.zevrin-lock"));
  {
    Begun begun = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 1000);
    ASSERT_TRUE(begun) << begun.error;
    struct stat info;
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0) << "the lock file is " << lock;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << "the holder removes its lock file";
}

// The lock file's name is the target's with ".zevrin-lock" while that fits
// in a name; a longer one keeps the suffix and as much of the name as fits.
TEST(LockFileTest, ItsNameIsTheTargetsWhileThatFits) {
  constexpr std::size_t kSuffix = sizeof ".zevrin-lock" - 1;
  for (std::size_t length : {NAME_MAX - kSuffix, NAME_MAX - kSuffix + 1, std::size_t{NAME_MAX}}) {
    SCOPED_TRACE(length);
    ScratchDir dir;
    const std::string name(length, 'n');
    Begun begun = CurrentEnv().BeginReplacement(dir.File(name), 1000);
    ASSERT_TRUE(begun) << begun.error;
    const std::vector<std::string> entries = dir.Entries();
    ASSERT_EQ(entries.size(), 1u);
    if (length + kSuffix <= NAME_MAX) {
      EXPECT_EQ(entries[0], name + ".zevrin-lock");
    } else {
      EXPECT_EQ(entries[0].size(), std::size_t{NAME_MAX});
      EXPECT_TRUE(entries[0].starts_with(name.substr(0, 200)) && entries[0].ends_with(".zevrin-lock")) << entries[0];
    }
  }
}

// A holder whose lock file someone deleted removes only its own file when it
// lets go: the lock file that a later run made at the name stays, and so
// does that run's lock.
TEST(LockFileTest, ItsHolderRemovesOnlyItsOwnFile) {
  ScratchDir dir;
  const std::string lock = NativePath(dir.File("registry.ini.zevrin-lock"));
  struct stat second_file;
  {
    Begun first = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 1000);
    ASSERT_TRUE(first) << first.error;
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    Begun second = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 1000);
    ASSERT_TRUE(second) << second.error;
    ASSERT_EQ(::lstat(lock.c_str(), &second_file), 0);
    first.replacement.reset();
    struct stat after;
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0) << "the first holder removed the second's lock file";
    EXPECT_EQ(after.st_ino, second_file.st_ino);
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

TEST(LockFileTest, AFileLeftByAKilledRunIsTaken) {
  ScratchDir dir;
  ASSERT_TRUE(testing::WriteBytes(dir.File("registry.ini.zevrin-lock"), ""));
  Begun begun = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 1000);
  EXPECT_TRUE(begun) << begun.error;
}

// A file with bytes at the lock file's name is some other file (a target of
// that name): it is neither locked nor removed.
TEST(LockFileTest, AFileWithBytesAtTheLockFilesNameIsLeftAlone) {
  ScratchDir dir;
  ASSERT_TRUE(testing::WriteBytes(dir.File("registry.ini.zevrin-lock"), "[Other]\r\n"));
  {
    Begun begun = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 300);
    EXPECT_FALSE(begun);
    EXPECT_EQ(begun.status, Status::kFailed);
  }
  EXPECT_EQ(testing::ReadBytes(dir.File("registry.ini.zevrin-lock")), "[Other]\r\n");
}

// A umask that takes the owner's write bit does not keep a run from the
// lock file that an earlier run of its own left.  (Root opens any file; the case is run as nobody.)
TEST(LockFileTest, AUmaskWithoutOwnerWriteStillLocks) {
  ScratchDir dir;
  const std::string folder = NativePath(dir.path());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::umask(0277);
    // What a killed run with this umask left: a lock file of mode 0400.
    const int left = ::open(NativePath(dir.File("registry.ini.zevrin-lock")).c_str(), O_CREAT | O_WRONLY, 0600);
    if (left < 0 || ::close(left) != 0) ::_exit(3);
    Begun begun = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 300);
    ::_exit(begun ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A folder in which the run may not make its lock file ends the run at
// once: there is no holder to wait for.  (Root may write anywhere; the case
// is run as nobody.)
TEST(LockFileTest, AFolderThatTakesNoLockFileEndsTheWaitAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(::chmod(NativePath(dir.path()).c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const auto start = Clock::now();
    Begun begun = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 5000);
    ::_exit(!begun && begun.status == Status::kFailed && MillisecondsSince(start) < 2000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The wait ends: one holder that keeps the lock for the whole bound makes
// the next run give up after the bound, not before and not much later.
TEST(LockFileTest, AHolderThatKeepsTheLockForTheWholeBoundEndsTheWait) {
  ScratchDir dir;
  std::atomic<bool> done{false};
  long long waited_ms = -1;
  Status status = Status::kOk;
  std::thread waiter;
  {
    Begun held = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 1000);
    ASSERT_TRUE(held) << held.error;
    waiter = std::thread([&] {
      const auto start = Clock::now();
      Begun waited = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 300);
      waited_ms = MillisecondsSince(start);
      status = waited ? Status::kOk : waited.status;
      done = true;
    });
    // A wait that never ends is seen here; letting go of the lock then
    // ends it, so that the test itself ends.
    const auto start = Clock::now();
    while (!done && MillisecondsSince(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load()) << "the wait did not end within 10 s of a 300 ms bound";
  }
  waiter.join();
  EXPECT_EQ(status, Status::kTimedOut);
  EXPECT_GE(waited_ms, 300);
  EXPECT_LT(waited_ms, 10000);
}

// A queue whose total is many times the bound loses nobody while each
// holder hands the lock on within it.
TEST(LockFileTest, AQueueLongerThanTheBoundLosesNobodyWhileTheLockChangesHands) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  constexpr int kRuns = 12;
  constexpr int kBoundMs = 400;
  constexpr int kHoldMs = 120;  // kRuns * kHoldMs is several bounds
  std::atomic<int> got{0};
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> runs;
  const auto start = Clock::now();
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([&] {
      Begun begun = CurrentEnv().BeginReplacement(target, kBoundMs);
      if (!begun) return;
      if (holders.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
      holders.fetch_sub(1);
      ++got;
    });
  }
  for (auto& run : runs) run.join();
  EXPECT_GT(MillisecondsSince(start), 2 * kBoundMs) << "the queue outlasted the bound";
  EXPECT_EQ(got.load(), kRuns);
  EXPECT_FALSE(overlapped.load()) << "two runs held the lock at once";
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zevrin
