// The POSIX run lock: a lock file beside the target, the bound on the wait
// and a queue that outlasts the bound while the lock keeps changing hands.
// The bound is the BeginReplacement argument, so these cases wait for
// fractions of a second rather than the run's two minutes.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(LockFileTest, AFileLeftByAKilledRunIsTaken) {
  ScratchDir dir;
  ASSERT_TRUE(testing::WriteBytes(dir.File("registry.ini.zevrin-lock"), ""));
  Begun begun = CurrentEnv().BeginReplacement(dir.File("registry.ini"), 1000);
  EXPECT_TRUE(begun) << begun.error;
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
