// The POSIX replacement through RewriteFile: a link stays a link and its
// file gets the content, a loop of links names no file, and the new version
// keeps the old file's permissions (or gets ordinary ones).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using testing::EntriesOf;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

using Names = std::vector<std::string>;

Producer Produce(std::string bytes) {
  return [bytes = std::move(bytes)](platform::Opened&, platform::Replacement&, BufferedWriter& writer) {
    writer.Write(bytes);
    return true;
  };
}

fs::perms PermissionsOf(const std::string& path) {
  return fs::status(NativePath(path)).permissions() & fs::perms::mask;
}

TEST(RewriteFileTest, LinkStaysALinkAndItsFileGetsTheContent) {
  ScratchDir dir;
  WriteBytes(dir.File("real\\target.ini"), "old");
  fs::create_directory(NativePath(dir.File("links")));
  const struct {
    std::string link, points_to;
  } cases[] = {
      {"absolute", NativePath(dir.File("real\\target.ini"))},
      {"relative", "../real/target.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir.File("links\\" + c.link);
    fs::create_symlink(c.points_to, NativePath(link));
    EXPECT_EQ(RewriteFile(link, Produce("via " + c.link)), 1);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(NativePath(link))));
    EXPECT_EQ(fs::read_symlink(NativePath(link)).string(), c.points_to);
    EXPECT_EQ(ReadBytes(dir.File("real\\target.ini")), "via " + c.link);
  }
  EXPECT_EQ(EntriesOf(dir.File("real")), Names{"target.ini"});
  EXPECT_EQ(EntriesOf(dir.File("links")), (Names{"absolute", "relative"}));
}

TEST(RewriteFileTest, DanglingLinkCreatesItsFile) {
  ScratchDir dir;
  fs::create_symlink("target.ini", NativePath(dir.File("link")));
  EXPECT_EQ(RewriteFile(dir.File("link"), Produce("new")), 1);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(NativePath(dir.File("link")))));
  EXPECT_EQ(ReadBytes(dir.File("target.ini")), "new");
  EXPECT_EQ(dir.Entries(), (Names{"link", "target.ini"}));
}

// A chain of links that leads round in a circle names no file, so there is
// nothing to rewrite: the call fails and every link stays a link, as an
// ordinary open for writing fails on such a chain.
TEST(RewriteFileTest, LinkLoopIsNotReplacedByAFile) {
  ScratchDir dir;
  fs::create_symlink("self", NativePath(dir.File("self")));
  fs::create_symlink("b", NativePath(dir.File("a")));
  fs::create_symlink("a", NativePath(dir.File("b")));
  for (const char* name : {"self", "a"}) EXPECT_EQ(RewriteFile(dir.File(name), Produce("new")), 0) << name;
  for (const char* name : {"self", "a", "b"}) EXPECT_TRUE(fs::is_symlink(NativePath(dir.File(name)))) << name;
  EXPECT_EQ(dir.Entries(), (Names{"a", "b", "self"}));
}

TEST(RewriteFileTest, PermissionsAreKept) {
  ScratchDir dir;
  using fs::perms;
  for (perms mode : {perms::owner_read | perms::owner_write | perms::group_read,
                     perms::owner_all | perms::group_read | perms::group_exec | perms::others_read,
                     perms::owner_read | perms::group_read}) {
    WriteBytes(dir.File("target"), "old");
    fs::permissions(NativePath(dir.File("target")), mode);
    EXPECT_EQ(RewriteFile(dir.File("target"), Produce("new")), 1);
    // Owner write is added, as the Windows program makes a target writable.
    EXPECT_EQ(PermissionsOf(dir.File("target")), mode | perms::owner_write);
    EXPECT_EQ(ReadBytes(dir.File("target")), "new");
  }
}

TEST(RewriteFileTest, NewFileGetsOrdinaryPermissions) {
  ScratchDir dir;
  WriteBytes(dir.File("ordinary"), "");  // created as any program creates a file
  EXPECT_EQ(RewriteFile(dir.File("new"), Produce("new")), 1);
  EXPECT_EQ(PermissionsOf(dir.File("new")), PermissionsOf(dir.File("ordinary")));
}

}  // namespace
}  // namespace zevrin
