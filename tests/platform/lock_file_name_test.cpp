// The lock file's name, one rule on both platforms: the file's name and the
// suffix while that fits in a name; a longer one keeps what fits of the
// name, a mark from its hash and the suffix, and is the same in every
// process, since every run must find the one lock file.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace zevrin::platform {
namespace {

constexpr std::size_t kLongest = 255;
constexpr std::size_t kSuffix = sizeof ".zevrin-lock" - 1;

TEST(LockFileNameTest, IsTheNameAndSuffixWhileThatFitsElseCutAndMarked) {
  for (std::size_t length : {std::size_t{1}, kLongest - kSuffix, kLongest - kSuffix + 1, kLongest, kLongest + 40}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const std::wstring wide(length, L'n');
    const std::string lock = LockFileName(name, kLongest);
    const std::wstring wide_lock = LockFileName(wide, kLongest);
    if (length + kSuffix <= kLongest) {
      EXPECT_EQ(lock, name + ".zevrin-lock");
      EXPECT_EQ(wide_lock, wide + L".zevrin-lock");
      continue;
    }
    ASSERT_EQ(lock.size(), kLongest);
    EXPECT_TRUE(lock.starts_with(name.substr(0, kLongest - kSuffix - 17) + "~")) << lock;
    EXPECT_TRUE(lock.ends_with(".zevrin-lock")) << lock;
    ASSERT_EQ(wide_lock.size(), kLongest);
    EXPECT_TRUE(wide_lock.starts_with(wide.substr(0, kLongest - kSuffix - 17) + L"~"));
    EXPECT_TRUE(wide_lock.ends_with(L".zevrin-lock"));
  }
}

// Two long names that differ only past the cut get lock files of their own,
// and the mark does not depend on the process or the version: it is pinned
// here, so that a hash keyed per process (which would give each run its own
// lock) or a new hash (which would part this version's runs from another's)
// fails.
TEST(LockFileNameTest, LongNamesDifferByTheirWholeNameAndAlikeInEveryProcess) {
  const std::string first = std::string(300, 'n') + "1";
  const std::string second = std::string(300, 'n') + "2";
  EXPECT_NE(LockFileName(first, kLongest), LockFileName(second, kLongest));
  EXPECT_EQ(LockFileName(first, kLongest).substr(kLongest - kSuffix - 17, 17), "~9bf93e038b71a2ac");
}

// A character outside the Basic Multilingual Plane that the cut would split
// goes whole.
TEST(LockFileNameTest, TheWideFormNeverCutsASurrogatePair) {
  const std::size_t kept = kLongest - kSuffix - 17;
  std::wstring name(kept - 1, L'n');
  name += wchar_t(0xD83D);
  name += wchar_t(0xDE00);
  name += std::wstring(20, L'n');
  const std::wstring lock = LockFileName(name, kLongest);
  EXPECT_EQ(lock.substr(0, kept), std::wstring(kept - 1, L'n') + L"~");
  EXPECT_EQ(lock.size(), kLongest - 1);
}

}  // namespace
}  // namespace zevrin::platform
