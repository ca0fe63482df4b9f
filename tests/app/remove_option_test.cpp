#include "app/remove_option.h"

#include <gtest/gtest.h>

#include <string>

#include "app/setup_app.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

TEST(RemoveOptionTest, CountsOnlyAsAWordOfItsOwnOutsideQuotedLogPaths) {
  const struct {
    const char* options;
    bool removal;
  } cases[] = {
      {"/REMOVE", true},
      {"/remove", true},
      {"/SILENT /Remove", true},
      {"/REMOVE\t/SILENT", true},
      {"  /REMOVE  ", true},
      {"/LOG=C:\\x.log /REMOVE", true},
      {"/LOG=\"C:\\Setup Logs\\x.log\" /REMOVE", true},
      {"/REMOVE /LOG=\"C:\\a b\\x.log\"", true},
      {"", false},
      {"/SILENT", false},
      {"/REMOVED", false},
      {"/SILENT/REMOVE", false},
      {"REMOVE", false},
      {"\"/REMOVE\"", false},
      {"/LOG=/srv/setup/remove/x.log", false},
      {"/LOG=/REMOVE", false},
      {"/LOG=\"C:\\x /REMOVE\\y.log\"", false},
      {"/LOG=\"C:\\x /REMOVE y.log\" /SILENT", false},
      {"/log=\"C:\\x /remove", false},  // a quote that never closes runs to the end
      {"/SILENT /LOG=x.log /LOG=\"a /REMOVE b\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasRemoveOption(c.options), c.removal) << c.options;
}

// /EXITCODE follows the same rule as /REMOVE, and each switch is found
// only as itself.
TEST(RemoveOptionTest, ExitCodeIsAWordOfItsOwnToo) {
  const struct {
    const char* options;
    bool exit_code;
    bool removal;
  } cases[] = {
      {"/EXITCODE", true, false},
      {"/ExitCode /REMOVE", true, true},
      {"/SILENT\t/exitcode", true, false},
      {"/LOG=\"C:\\a /EXITCODE b\\x.log\" /REMOVE", false, true},
      {"/LOG=C:\\exitcode\\x.log", false, false},
      {"/EXITCODES", false, false},
      {"/EXIT", false, false},
      {"/SILENT/EXITCODE", false, false},
      {"/EXITCODE=1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasExitCodeOption(c.options), c.exit_code) << c.options;
    EXPECT_EQ(HasRemoveOption(c.options), c.removal) << c.options;
  }
}

// The switch turns the whole run into a removal; without it, the same
// fields merge, as they always did.
TEST(RemoveOptionTest, MakesTheRunARemoval) {
  // A foreign section only: the catalogue beside the test program plays no
  // part.
  const std::string source = "[F]\r\nk=1\r\n";
  const std::string installed = "[Own]\r\n[F]\r\nk=1\r\n";
  const struct {
    const char* options;
    std::string after;
  } cases[] = {
      {"/SILENT /REMOVE", "[Own]\r\n"},
      {"/SILENT /REMOVED", installed},
      {"/SILENT", installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    testing::ScratchDir dir;
    testing::WriteBytes(dir.File("s.ini"), source);
    testing::WriteBytes(dir.File("t.ini"), installed);
    testing::WriteBytes(dir.File("sel.txt"), "Alpha,1\r\n");
    const std::string command_line = testing::NativePath(dir.File("s.ini")) + "|" +
                                     testing::NativePath(dir.File("t.ini")) + "|" +
                                     testing::NativePath(dir.File("sel.txt")) + "|" + c.options;
    SetupApp app;
    app.m_lpCmdLine = command_line.c_str();
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(testing::ReadBytes(dir.File("t.ini")), c.after);
  }
}

}  // namespace
}  // namespace zevrin
