// Path operations: normalising, joining and cutting Windows paths held in
// texts, and the program's and the system's temporary directory.
#include "files/path_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "files/file_ops.h"
#include "platform/platform.h"
#include "support/merge_reference.h"
#include "support/test_support.h"
#include "text/text_ops.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  std::string path, expected;
};

std::string Normalized(std::string path) {
  NormalizePath(path);
  return path;
}

TEST(NormalizePathTest, Results) {
  const PathCase cases[] = {
      {"C:\\dir\\\\sub\\", "C:\\dir\\sub"},
      {"\\\\server\\share\\", "\\\\server\\share"},
      {"\\\\\\server\\share", "\\\\server\\share"},
      {"C:", "C:\\"},
      {"C:dir", "C:\\dir"},
      {"C:\\", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"a:b:c", "a:\\b:\\c"},
      {"C:\\a:b", "C:\\a:b"},
      {"", ""},
      {"\\", ""},
      {"\\\\", "\\"},
      // Runs of backslashes anywhere collapse to one.
      {"C:\\a\\\\\\\\b", "C:\\a\\b"},
      {"\\\\\\", "\\"},
      {"\\\\\\\\", "\\"},
      {"\\\\server\\\\share\\\\\\", "\\\\server\\share"},
      {"a\\b", "a\\b"},
      // The drive repair acts on every colon, or on none.
      {"C:dir:", "C:\\dir:\\"},
      {"C::", "C:\\:\\"},
      {"a:b\\c:\\d:e", "a:b\\c:\\d:e"},
      {"dir/sub/", "dir/sub/"},  // a forward slash is an ordinary character
  };
  for (const PathCase& c : cases) EXPECT_EQ(Normalized(c.path), c.expected) << "\"" << c.path << "\"";
}

TEST(JoinPathTest, Examples) {
  const struct {
    std::string directory, name, joined;
  } cases[] = {
      {"C:\\TEMP\\", "04711", "C:\\TEMP\\04711"},
      {"C:\\dir", "", "C:\\dir"},
      {"C:", "x.dat", "C:\\x.dat"},
      {"\\\\server\\share", "f", "\\\\server\\share\\f"},
      {"", "04711", "04711"},
      {"", " 04711\t", "04711"},
      {"", "", ""},
      {"  ", "x", "\\x"},  // white space alone is not an empty directory
      {"\t", "", ""},
      {" C:\\dir\t", "\tname.ini ", "C:\\dir\\name.ini"},
      {"C:\\a\\", "\\b\\", "C:\\a\\b"},
      {"", "sub\\\\x\\", "sub\\x"},
      {"C:\\dir", "sub\\file", "C:\\dir\\sub\\file"},
      {" \\\\server", "share", "\\\\server\\share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.directory, c.name), c.joined) << "\"" << c.directory << "\" + \"" << c.name << "\"";
  }
}

TEST(DirectoryOfTest, Results) {
  const PathCase cases[] = {
      {"C:\\a\\b.txt", "C:\\a"},
      {"C:\\a\\", "C:\\a"},
      {"C:\\x", "C:"},
      {"\\\\server\\share", "\\\\server"},
      {"b.txt", ""},
      {"\\", ""},
      {"", ""},
      {"\\x", ""},
      {"C:\\a\\b\\c.txt", "C:\\a\\b"},
      {"a\\\\b", "a\\"},
      {" C:\\a \\ b ", " C:\\a "},  // nothing is trimmed
      {"C:/a/b", ""},
  };
  for (const PathCase& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.expected) << "\"" << c.path << "\"";
}

// Under Shift_JIS a character whose trail byte is "\" (表 = 95 5C, ソ = 83 5C)
// is never taken for a separator.
class PathCp932Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!code_page_.selected()) GTEST_SKIP() << "code page 932 cannot be selected here";
  }

 private:
  testing::ScopedCodePage code_page_{932};
};

TEST_F(PathCp932Test, TrailBytesAreNotSeparators) {
  const std::string hyou = "\x95\x5C";
  const std::string so = "\x83\x5C";
  EXPECT_EQ(DirectoryOf("C:\\" + hyou + "\\x.txt"), "C:\\" + hyou);
  EXPECT_EQ(DirectoryOf("C:\\" + hyou), "C:");
  EXPECT_EQ(DirectoryOf(so), "");
  EXPECT_EQ(Normalized("C:\\" + hyou), "C:\\" + hyou);
  EXPECT_EQ(Normalized("C:\\" + hyou + "\\"), "C:\\" + hyou);
  EXPECT_EQ(Normalized("C:\\" + so + "\\\\sub\\"), "C:\\" + so + "\\sub");
  EXPECT_EQ(JoinPath("C:\\" + so, "f"), "C:\\" + so + "\\f");
  EXPECT_EQ(JoinPath("C:\\" + so + "\\", "f"), "C:\\" + so + "\\f");
}

// A UTF-8 path (the form of paths on Windows) under Shift_JIS: Á (C3 81) and
// ｜ (EF BD 9C) end in bytes that lead in 932, yet the backslash after them
// is a separator, and a fullwidth solidus or bar is part of a name.
TEST_F(PathCp932Test, Utf8PathsAreCutAtEveryBackslash) {
  constexpr auto kUtf8 = platform::TextForm::kUtf8;
  const std::string aacute = "\xC3\x81";
  const std::string bar = "a\xEF\xBD\x9C";
  const std::string solidus = "x\xEF\xBC\x8FREMOVE";  // x／REMOVE
  EXPECT_EQ(DirectoryOf("C:\\" + aacute + "\\t.ini", kUtf8), "C:\\" + aacute);
  EXPECT_EQ(DirectoryOf("C:\\" + bar + "\\t.ini", kUtf8), "C:\\" + bar);
  EXPECT_EQ(DirectoryOf("C:\\" + solidus + "\\t.ini", kUtf8), "C:\\" + solidus);
  EXPECT_EQ(DirectoryOf("C:\\" + aacute, kUtf8), "C:");
  EXPECT_EQ(JoinPath("C:\\" + aacute + "\\", "f", kUtf8), "C:\\" + aacute + "\\f");
  std::string path = "C:\\" + bar + "\\\\sub\\";
  NormalizePath(path, kUtf8);
  EXPECT_EQ(path, "C:\\" + bar + "\\sub");
  // Walked by the code page, the same bytes hide the separator.
  EXPECT_EQ(DirectoryOf("C:\\" + aacute + "\\t.ini", platform::TextForm::kCodePage), "C:");
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Run on its own (from a long path) by LongProgramPathIsWhole below.
TEST(ProgramPathTest, NamesTheRunningExecutable) {
  const std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(EndsWith(path, "\\zevrin_tests") || EndsWith(path, "\\zevrin_tests.exe")) << path;
  EXPECT_EQ(FileExists(path), 1) << path;
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  EXPECT_EQ(ProgramDirectory(), DirectoryOf(path));
  EXPECT_FALSE(EndsWith(ProgramDirectory(), "\\"));
}

TEST(TempDirectoryTest, EndsWithOneSeparator) {
  const std::string temp = TempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(EndsWith(temp, "\\")) << temp;
  EXPECT_FALSE(EndsWith(temp, "\\\\")) << temp;
  EXPECT_EQ(JoinPath(temp, "04711"), temp + "04711");
}

#ifndef _WIN32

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

#endif  // _WIN32

}  // namespace
}  // namespace zevrin
