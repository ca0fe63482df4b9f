// The POSIX replacement through RewriteFile: a link stays a link and its
// file gets the content, a loop of links names no file, the new version
// keeps the old file's permissions (or gets ordinary ones), and a file of
// many buffers gets its exact bytes or fails with the failing write's words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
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

// Lines of `width` bytes (CR LF included) up to `size` bytes, each unlike
// its neighbours, so that a buffer written twice or left out shows.
std::string Lines(std::size_t size, std::size_t width) {
  std::string text;
  text.reserve(size + width);
  for (std::size_t n = 0; text.size() < size; ++n) {
    std::string line = "K" + std::to_string(n) + "=";
    line.resize(width - 2, static_cast<char>('a' + n % 26));
    text += line + "\r\n";
  }
  text.resize(size);
  return text;
}

// The pieces are written in turn through the stream's buffer: lines make
// whole buffers; a piece longer than the buffer is written at once, between
// them.
Producer ProducePieces(std::vector<std::string> pieces) {
  return [pieces = std::move(pieces)](platform::Opened&, platform::Replacement&, BufferedWriter& writer) {
    for (const std::string& piece : pieces) {
      for (std::size_t at = 0; at < piece.size(); at += 4096) writer.Write(std::string_view(piece).substr(at, 4096));
    }
    return true;
  };
}

TEST(RewriteFileTest, ManyBuffersGiveTheExactBytes) {
  ScratchDir dir;
  const std::size_t buffer = BufferedWriter::kFileCapacity;
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"one buffer and its rest", {Lines(buffer + 100, 50)}},
      {"two buffers", {Lines(2 * buffer - 10, 77)}},
      {"many buffers", {Lines(5 * 1000 * 1000, 61)}},
      {"whole buffers exactly", {std::string(8 * buffer, 'x')}},
      {"a long line between buffers", {Lines(3 * buffer, 33), std::string(3 * buffer + 5, 'L'), Lines(3 * buffer, 41)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("target"), "old");
    std::string expected;
    for (const std::string& piece : c.pieces) expected += piece;
    RewriteReport report;
    ASSERT_EQ(RewriteFile(dir.File("target"), ProducePieces(c.pieces), &report), 1) << report.error;
    EXPECT_EQ(report.new_size, static_cast<long long>(expected.size()));
    EXPECT_TRUE(ReadBytes(dir.File("target")) == expected);
    EXPECT_EQ(dir.Entries(), Names{"target"});
  }
}

// A file-size limit makes a write fail with EFBIG (SIGXFSZ is ignored, as a
// run ignores it): in a whole buffer in the middle, in the last, short
// write, or (where the file is whole buffers only) in the last of them
// alone.  Each way the rewrite fails with the system's words for it and
// leaves the old file and nothing beside it.
TEST(RewriteFileTest, FailingWriteOfManyBuffersFailsTheRewrite) {
  ScratchDir dir;
  const std::size_t buffer = BufferedWriter::kFileCapacity;
  const std::string lines = Lines(12 * buffer + 5000, 64);
  const std::string whole(8 * buffer, 'x');
  const struct {
    const char* name;
    const std::string& bytes;
    rlim_t limit;
  } cases[] = {
      {"in the second buffer", lines, buffer + 1000},
      {"in a later buffer", lines, 4 * buffer + 1000},
      {"in the last write", lines, 12 * buffer + 10},
      {"in whole buffers only", whole, 6 * buffer + buffer / 2},
      {"in the last of whole buffers", whole, 8 * buffer - 1},
  };
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("target"), "old");
    struct rlimit limit = old_limit;
    limit.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    RewriteReport report;
    const int replaced = RewriteFile(dir.File("target"), ProducePieces({c.bytes}), &report);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(report.status, platform::Status::kFailed);
    EXPECT_EQ(report.error, ::strerror(EFBIG));
    EXPECT_EQ(ReadBytes(dir.File("target")), "old");
    EXPECT_EQ(dir.Entries(), Names{"target"});
  }
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

}  // namespace
}  // namespace zevrin
