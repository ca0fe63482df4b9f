// Core paths handed to the POSIX system: "\" becomes "/" only where it is a
// separator, never as the trail byte of a double-byte character (表 is
// 0x95 0x5C in code page 932), so such names reach the files they name;
// and native paths taken in turn into the core's form name the same files,
// also where their bytes are no text of the code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using platform::CurrentEnv;
using platform::OpenMode;
using testing::NativePath;
using testing::ScopedCodePage;
using testing::ScratchDir;

TEST(NativePathsTest, ATrailByteThatIsABackslashIsNoSeparator) {
  ScopedCodePage code_page(932);
  ASSERT_TRUE(code_page.selected());
  ScratchDir dir;
  const std::string folder = "\x95\x5C";  // 表
  fs::create_directories(NativePath(dir.path()) + "/" + folder);
  const std::string existing = NativePath(dir.path()) + "/" + folder + "/in.ini";
  std::ofstream(existing, std::ios::binary) << "[A]\r\n";

  platform::Opened opened = CurrentEnv().Open(platform::FromNativePath(existing), OpenMode::kRead);
  ASSERT_TRUE(opened) << opened.error;
  char bytes[8] = {};
  EXPECT_EQ(opened->Read(bytes, sizeof bytes), 5);

  const std::string made = dir.File("\x95\x5C\x95\x5C");  // 表表, a new folder
  ASSERT_TRUE(CurrentEnv().MakeDirectory(made));
  EXPECT_TRUE(fs::is_directory(NativePath(dir.path()) + "/\x95\x5C\x95\x5C"));
  EXPECT_FALSE(fs::exists(NativePath(dir.path()) + "/\x95"));
}

// A name in another encoding than the code page's, as a UTF-8 folder name
// under a GBK or Shift_JIS locale: its last byte may be a lead byte, and
// the "/" after it must still separate the folders.
TEST(NativePathsTest, ASeparatorAfterALeadByteStaysOne) {
  struct Case {
    int code_page;
    const char* folder;
  } const cases[] = {
      {936, "\xE4\xB8\xAD"},      // 中 in UTF-8: E4 B8 and AD, a lead byte, before the "/"
      {936, "\x81"},                // a lead byte alone
      {932, "\xC5\x99"},           // ř in UTF-8: 0x99 is a lead byte of 932
      {932, "\x95\x5C\x81"},      // 表 and then a lead byte
      {949, "a\xB0"},
      {950, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97"},  // 中文字
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code_page) + " " + c.folder);
    ScopedCodePage code_page(c.code_page);
    ASSERT_TRUE(code_page.selected());
    ScratchDir dir;
    const std::string folder = NativePath(dir.path()) + "/" + c.folder;
    fs::create_directories(folder);
    std::ofstream(folder + "/in.ini", std::ios::binary) << "[A]\r\n";

    platform::Opened opened = CurrentEnv().Open(platform::FromNativePath(folder + "/in.ini"), OpenMode::kRead);
    ASSERT_TRUE(opened) << opened.error;
    char bytes[8] = {};
    EXPECT_EQ(opened->Read(bytes, sizeof bytes), 5);

    ASSERT_TRUE(CurrentEnv().MakeDirectory(platform::FromNativePath(folder + "/new")));
    EXPECT_TRUE(fs::is_directory(folder + "/new"));
    EXPECT_EQ(std::distance(fs::directory_iterator(NativePath(dir.path())), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace zevrin
