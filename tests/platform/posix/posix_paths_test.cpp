// Core paths handed to the POSIX system: "\" becomes "/" only where it is a
// separator, never as the trail byte of a double-byte character (表 is
// 0x95 0x5C in code page 932), so such names reach the files they name.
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

}  // namespace
}  // namespace zevrin
