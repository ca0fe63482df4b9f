// Env::OpenLog and File::Identity on both platforms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zevrin {
namespace {

using platform::CurrentEnv;
using platform::OpenMode;
using platform::Status;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// The first pass finds no file and has to make one; the second opens the same path with five bytes
// already in it. Both blocks survive only if the second open neither truncates nor writes from
// offset 0, which would leave just "two\r\n".
TEST(OpenLogTest, AppendsToARegularFileMadeWhenMissing) {
  ScratchDir dir;
  for (const char* block : {"one\r\n", "two\r\n"}) {
    platform::Opened log = CurrentEnv().OpenLog(dir.File("run.log"), 0);
    ASSERT_TRUE(log) << log.error;
    ASSERT_TRUE(log->Write(block, 5));
    ASSERT_TRUE(log->Close());
  }
  EXPECT_EQ(ReadBytes(dir.File("run.log")), "one\r\ntwo\r\n");
}

// The log's lock: one open log holds it until it is closed, a second open
// comes without it once its wait is over, and while it is held anyone may
// still read the log and append to it.
TEST(OpenLogTest, HoldsTheLogsLockUntilClosedAndBarsNoOne) {
  ScratchDir dir;
  const std::string path = dir.File("run.log");
  ASSERT_TRUE(WriteBytes(path, "old\r\n"));
  platform::Opened first = CurrentEnv().OpenLog(path, 0);
  ASSERT_TRUE(first) << first.error;
  EXPECT_TRUE(first.locked);
  // The first log still holds the lock, so this open uses up its 50 ms and then succeeds all the
  // same: a missed lock shows in locked, not as a failed open.
  platform::Opened second = CurrentEnv().OpenLog(path, 50);
  ASSERT_TRUE(second) << second.error;
  EXPECT_FALSE(second.locked);
  // The size is the file's length when opened, here the five bytes of "old\r\n".
  EXPECT_EQ(second.size, 5);
  platform::Opened other = CurrentEnv().Open(path, OpenMode::kAppend);
  ASSERT_TRUE(other) << other.error;
  EXPECT_TRUE(other->Write("x\r\n", 3));
  EXPECT_TRUE(other->Close());
  EXPECT_EQ(ReadBytes(path), "old\r\nx\r\n");
  // The file has grown from 5 to 8 bytes since this log was opened. The write must land at offset
  // 8; one at the old end would overwrite "x\r\n".
  ASSERT_TRUE(first->Write("one\r\n", 5));
  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(second->Close());
  // With a wait of 0 the lock has to be free already, so both earlier logs are closed first.
  platform::Opened third = CurrentEnv().OpenLog(path, 0);
  ASSERT_TRUE(third) << third.error;
  EXPECT_TRUE(third.locked);
  EXPECT_EQ(ReadBytes(path), "old\r\nx\r\none\r\n");
}

TEST(OpenLogTest, RefusesWhatIsNoRegularFile) {
  ScratchDir dir;
  std::filesystem::create_directories(NativePath(dir.File("folder")));
  std::vector<std::string> refused = {dir.File("folder")};
#ifdef _WIN32
  refused.push_back("NUL");
  refused.push_back("COM1");
#else
  WriteBytes(dir.File("file"), "kept");
  // The link's text is relative to its own folder, so it leads to the regular file made above; the
  // link is refused even so.
  std::filesystem::create_symlink("file", NativePath(dir.File("link")));
  std::filesystem::create_symlink("missing", NativePath(dir.File("dangling")));
  ASSERT_EQ(::mkfifo(NativePath(dir.File("fifo")).c_str(), 0600), 0);
  // A plain blocking open of a fifo for writing waits for a reader, and none ever comes here, so
  // such an open would hang the test rather than fail it.
  refused.insert(refused.end(), {dir.File("link"), dir.File("dangling"), dir.File("fifo"), "\\dev\\null"});
#endif
  for (const auto& path : refused) {
    platform::Opened log = CurrentEnv().OpenLog(path, 0);
    EXPECT_FALSE(log) << path;
    EXPECT_EQ(log.status, Status::kNotRegular) << path;
  }
#ifndef _WIN32
  // Refusal must also leave no trace: nothing written through the link, and no file created where
  // the dangling one points.
  EXPECT_EQ(ReadBytes(dir.File("file")), "kept");
  EXPECT_FALSE(testing::Exists(dir.File("missing")));
#endif
}

TEST(FileIdentityTest, OneFileHasOneIdentityHoweverItIsNamed) {
  ScratchDir dir;
  WriteBytes(dir.File("a.ini"), "a");
  WriteBytes(dir.File("b.ini"), "b");
  platform::Opened a = CurrentEnv().Open(dir.File("a.ini"), OpenMode::kRead);
  platform::Opened again = CurrentEnv().Open(dir.path() + "\\.\\a.ini", OpenMode::kRead);
  platform::Opened b = CurrentEnv().Open(dir.File("b.ini"), OpenMode::kRead);
  platform::Opened log = CurrentEnv().OpenLog(dir.File("a.ini"), 0);
  ASSERT_TRUE(a && again && b && log);
  // Were every identity empty, the two equalities below would hold without proving anything.
  EXPECT_NE(a->Identity(), "");
  EXPECT_EQ(a->Identity(), again->Identity());
  EXPECT_EQ(a->Identity(), log->Identity());
  EXPECT_NE(a->Identity(), b->Identity());
}

// What a log must never be: the run's target by any name, whether there or
// not, and its lock file's name; anything else in the folder may be a log.
TEST(IsRunFileTest, TheTargetByAnySpellingAndItsLockFile) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("t.ini"), "[Filters]\r\n"));
  ASSERT_TRUE(WriteBytes(dir.File("other.ini"), "other"));
  const std::string there = dir.File("t.ini");
  const std::string missing = dir.File("new.ini");
  // log is the path proposed for a log, of is the run's target, and run_file is the expected
  // answer.
  struct Case {
    std::string log;
    std::string of;
    bool run_file;
  };
  // Neither new.ini nor any lock file is ever created here, so those rows have no file to identify
  // and must be settled by folder and name. The name has to match whole: t.ini.log merely starts
  // like the target.
  std::vector<Case> cases = {
      {there, there, true},
      {dir.path() + "\\\\t.ini", there, true},
      {dir.path() + "\\.\\t.ini", there, true},
      {dir.File("t.ini.zevrin-lock"), there, true},
      {dir.File("new.ini"), missing, true},
      {dir.path() + "\\.\\new.ini", missing, true},
      {dir.File("new.ini.zevrin-lock"), missing, true},
      {dir.File("other.ini"), there, false},
      {dir.File("t.ini.log"), there, false},
      {dir.File("zevrin.log"), missing, false},
  };
#ifdef _WIN32
  cases.push_back({dir.File("T.INI"), there, true});
  cases.push_back({dir.File("T.INI.ZEVRIN-LOCK"), there, true});
#else
  // The hard link shares no name with the target, so only the identity of the file can tell that
  // they are one.
  std::filesystem::create_hard_link(NativePath(there), NativePath(dir.File("hard.ini")));
  std::filesystem::create_directory_symlink(NativePath(dir.path()), NativePath(dir.File("folder-link")));
  std::filesystem::create_symlink("t.ini", NativePath(dir.File("link.ini")));
  cases.push_back({dir.File("hard.ini"), there, true});
  cases.push_back({dir.File("folder-link") + "\\t.ini", there, true});
  // Nothing exists at this path, yet its folder, reached through the link, is the target's own.
  cases.push_back({dir.File("folder-link") + "\\new.ini.zevrin-lock", missing, true});
  // A target named through a link: its file, not the link, is the run's.
  cases.push_back({there, dir.File("link.ini"), true});
  // The lock belongs beside t.ini, the file the link leads to, which leaves this name free for a
  // log.
  cases.push_back({dir.File("link.ini.zevrin-lock"), dir.File("link.ini"), false});
  cases.push_back({dir.File("T.INI"), there, false});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(CurrentEnv().IsRunFile(c.log, c.of), c.run_file) << c.log << " for " << c.of;
  }
}

}  // namespace
}  // namespace zevrin
