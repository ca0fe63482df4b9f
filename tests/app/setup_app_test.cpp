/*
 * Runs the application object on command lines whose bar-separated fields start with source and
 * target path, then checks its results and the target file.
 */
#include "app/setup_app.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using zevrin::testing::NativePath;
using zevrin::testing::ReadBytes;
using zevrin::testing::ScratchDir;
using zevrin::testing::WriteBytes;

bool RunWith(const std::string& command_line) {
  zevrin::SetupApp app;
  app.m_lpCmdLine = command_line.c_str();
  bool result = app.InitInstance();
  // Checked here so each run covers the exit code, 0 even for a missing source.
  EXPECT_EQ(app.ExitInstance(), 0);
  return result;
}

TEST(SetupAppTest, ReturnsFalseOnEveryPath) {
  ScratchDir dir;
  WriteBytes(dir.File("s.ini"), "[A]\r\nk=v\r\n");
  EXPECT_FALSE(RunWith(""));
  EXPECT_FALSE(RunWith(NativePath(dir.File("missing.ini")) + "|" + NativePath(dir.File("t.ini"))));
  EXPECT_FALSE(RunWith(NativePath(dir.File("s.ini")) + "|" + NativePath(dir.File("t.ini")) + "||/SILENT"));
  // False came back although the target was written, so the result does not signal failure.
  EXPECT_EQ(ReadBytes(dir.File("t.ini")), "[A]\r\nk=v\r\n");
}

#ifndef _WIN32
TEST(SetupAppTest, MakesAReadOnlyTargetWritableAndKeepsItsOtherPermissions) {
  ScratchDir dir;
  WriteBytes(dir.File("s.ini"), "[A]\r\nk=new\r\n");
  WriteBytes(dir.File("t.ini"), "[A]\r\nk=old\r\n");
  const std::string target = NativePath(dir.File("t.ini"));
  ASSERT_EQ(chmod(target.c_str(), 0440), 0);
  RunWith(NativePath(dir.File("s.ini")) + "|" + target + "||/SILENT");
  EXPECT_EQ(ReadBytes(dir.File("t.ini")), "[A]\r\nk=new\r\n");
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // 0440 plus the owner's write bit 0200 gives 0640; the mask drops the file type bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}
#endif

}  // namespace
