// The POSIX Env's temporary directory and the program's own path.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_signals.h"
#include "support/merge_reference.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;

TEST(TempDirectoryTest, ComesFromTmpDirOrTmp) {
  const std::string long_dir = "/var/" + std::string(300, 'd') + "/" + std::string(300, 'e');
  const struct {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {std::nullopt, "\\tmp\\"},
      {"", "\\tmp\\"},
      {"/var/tmp", "\\var\\tmp\\"},
      {"/var/tmp/", "\\var\\tmp\\"},
      {long_dir, platform::FromNativePath(long_dir) + "\\"},  // never cut short
  };
  testing::ScopedVariable variable("TMPDIR");
  for (const auto& c : cases) {
    variable.Set(c.tmpdir);
    EXPECT_EQ(TempDirectory(), c.expected) << (c.tmpdir ? *c.tmpdir : "(unset)");
  }
}

// The executable, linked or copied into a directory whose path is far longer
// than 260 bytes, still finds its whole path.
TEST(ProgramPathTest, LongProgramPathIsWhole) {
  testing::ScratchDir scratch;
  std::string dir = scratch.path();
  for (int level = 0; level < 6; ++level) dir += "\\" + std::string(60, static_cast<char>('a' + level));
  fs::create_directories(testing::NativePath(dir));
  const std::string copy = dir + "\\zevrin_tests";
  ASSERT_GT(copy.size(), 360u);
  std::error_code linked;
  fs::create_hard_link(testing::NativePath(ProgramPath()), testing::NativePath(copy), linked);
  if (linked) fs::copy_file(testing::NativePath(ProgramPath()), testing::NativePath(copy));
  fs::permissions(testing::NativePath(copy), fs::perms::owner_exec, fs::perm_options::add);

  const std::string output = scratch.File("output.txt");
  // The copy runs one test of its own, whatever shard of the suite this is.
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX '" + testing::NativePath(copy) +
                              "' --gtest_filter=ProgramPathTest.NamesTheRunningExecutable >'" +
                              testing::NativePath(output) + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string report = testing::ReadBytes(output);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("[       OK ] ProgramPathTest.NamesTheRunningExecutable"), std::string::npos)
      << report;
}

extern "C" void HostHandler(int) {}

// The run's cleanup takes over only signals that would end the process as
// they stand: one the caller ignores (nohup) stays ignored, and one the
// host process handles itself (a fuzzer's timer, a profiler) stays its own.
TEST(CleanupHandlersTest, TakeOverOnlySignalsLeftAtTheirDefault) {
  const struct {
    int signal_number;
    void (*before)(int);
    bool taken;
  } cases[] = {
      {SIGUSR1, HostHandler, false},
      {SIGALRM, HostHandler, false},
      {SIGUSR2, SIG_IGN, false},
      {SIGVTALRM, SIG_DFL, true},
  };
  struct sigaction saved[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    struct sigaction action {};
    action.sa_handler = cases[i].before;
    ::sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(cases[i].signal_number, &action, &saved[i]), 0);
  }
  platform::posix::InstallCleanupHandlers();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    struct sigaction now;
    ASSERT_EQ(::sigaction(cases[i].signal_number, nullptr, &now), 0);
    if (cases[i].taken) {
      EXPECT_NE(now.sa_handler, SIG_DFL) << "signal " << cases[i].signal_number;
    } else {
      EXPECT_EQ(now.sa_handler, cases[i].before) << "signal " << cases[i].signal_number;
    }
    ::sigaction(cases[i].signal_number, &saved[i], nullptr);
  }
}

}  // namespace
}  // namespace zevrin
