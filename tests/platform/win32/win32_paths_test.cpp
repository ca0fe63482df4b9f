// The Win32 layer's own path cutting and joining under a double-byte active
// code page, where the trail byte of a character may be 0x5C, the byte of
// "\".  These cases run where the active code page is one of them (Wine with
// a Japanese, Chinese or Korean locale: tests/wine/test_win32_code_page_paths.sh).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {
namespace {

SysPath Ansi(const std::string& path) {
  SysPath sys;
  sys.ansi = path;
  return sys;
}

TEST(Win32PathsTest, TrailBytesAreNotSeparators) {
  // Folder names whose last character ends in 0x5C, per code page.
  struct Case {
    UINT code_page;
    const char* folder;
  } cases[] = {
      {932, "\x8B\x40\x94\x5C"},  // 機能
      {932, "\x95\x5C"},          // 表
      {932, "\x83\x5C"},          // ソ
      {936, "\x81\x5C"},          // 乗
      {950, "\xA5\x5C"},          // 功
      {950, "\xB3\x5C"},          // 許
  };
  bool any = false;
  for (const Case& c : cases) {
    if (GetACP() != c.code_page) continue;
    any = true;
    const std::string folder = std::string("C:\\") + c.folder;
    EXPECT_EQ(ParentOf(Ansi(folder + "\\t.ini")).ansi, folder) << c.folder;
    EXPECT_EQ(ParentOf(Ansi(folder)).ansi, "C:\\") << c.folder;
    EXPECT_EQ(ParentOf(Ansi("C:\\a\\" + std::string(c.folder) + "\\b")).ansi, "C:\\a\\" + std::string(c.folder));
    EXPECT_EQ(Join(Ansi(folder), "t.ini").ansi, folder + "\\t.ini") << c.folder;
    EXPECT_EQ(Join(Ansi(folder + "\\"), "t.ini").ansi, folder + "\\t.ini") << c.folder;
    std::string leaf;
    ASSERT_TRUE(Narrow(LeafOf(Ansi(folder)), leaf));
    EXPECT_EQ(leaf, c.folder);
    EXPECT_EQ(LastSeparator(folder), 2u) << c.folder;
    EXPECT_FALSE(EndsWithSeparator(folder)) << c.folder;
  }
  if (!any) GTEST_SKIP() << "the active code page " << GetACP() << " has no such case";
}

TEST(Win32PathsTest, SingleByteSeparators) {
  EXPECT_EQ(ParentOf(Ansi("C:\\a\\b")).ansi, "C:\\a");
  EXPECT_EQ(ParentOf(Ansi("C:\\b")).ansi, "C:\\");
  EXPECT_EQ(Join(Ansi("C:\\"), "t.ini").ansi, "C:\\t.ini");
  EXPECT_EQ(Join(Ansi("C:\\a"), "t.ini").ansi, "C:\\a\\t.ini");
  EXPECT_EQ(LastSeparator("none"), std::string::npos);
}

}  // namespace
}  // namespace zevrin::platform::win32
