// The Win32 layer against the real system (under Wine on the build
// machine): sharing, attributes, the atomic replacement and the places that
// the system names.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zevrin::platform {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;
using namespace std::string_literals;

// The size check comes first because the offset handed to compare is a difference of unsigned
// sizes: for a text shorter than the end it would wrap to a huge position. Such a text yields
// false, and an empty end matches every text.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Folds only the ASCII letters A to Z by arithmetic, so the result does not depend on the locale
// and bytes from 0x80 up pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A missing file gives INVALID_FILE_ATTRIBUTES, which has every bit set. A masked test for one bit
// therefore cannot tell a missing file from one that carries the bit; the tests below also read
// the file's bytes.
DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

// Windows checks sharing both ways: a new open must allow the access that existing handles hold,
// and those handles must allow the access it asks for.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle held by "another program", with the access and the sharing that
// program asks for.
class ForeignHandle {
 public:
  // OPEN_EXISTING never creates the file, so a missing one shows up as a failed open. The
  // constructor reports nothing itself; callers ask ok().
  ForeignHandle(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ForeignHandle() {
    if (ok()) CloseHandle(handle_);
  }
  // A copy would close the same handle a second time.
  ForeignHandle(const ForeignHandle&) = delete;
  ForeignHandle& operator=(const ForeignHandle&) = delete;
  // CreateFile signals failure with INVALID_HANDLE_VALUE, not with null.
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST(Win32Env, SystemPlaces) {
  Env& env = CurrentEnv();
  const std::string program = env.ProgramPath();
  // Lowered first, since Windows file names keep whatever case the path was spelled in. The test
  // binary has to carry this name for the check to pass.
  EXPECT_TRUE(EndsWith(Lower(program), "\\zevrin_tests.exe")) << program;
  EXPECT_TRUE(env.PathExists(program)) << program;

  const std::string temp = env.TempDirectory();
  // The closing separator is part of the contract: a file name can be appended to it directly.
  EXPECT_TRUE(EndsWith(temp, "\\")) << temp;
  EXPECT_TRUE(env.PathExists(temp)) << temp;
}

TEST(Win32Env, OpenModes) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string file = dir.File("f.txt");

  EXPECT_EQ(env.Open(file, OpenMode::kRead), nullptr) << "a missing file opened for reading";
  EXPECT_FALSE(Exists(file)) << "reading created the file";
  EXPECT_EQ(env.Open(dir.path(), OpenMode::kRead), nullptr) << "a directory opened for reading";

  // The steps share one file and build on each other, so their order matters: "one", then
  // "one\r\ntwo", then emptied to "new", then "new" with a zero byte and "x" after it. The "s"
  // suffix keeps that zero byte in the string, and the exact comparison also shows that line ends
  // are not translated.
  struct Step {
    OpenMode mode;
    std::string bytes;
    std::string after;
  } steps[] = {
      {OpenMode::kAppend, "one", "one"},  // created when missing
      {OpenMode::kAppend, "\r\ntwo", "one\r\ntwo"},
      {OpenMode::kWrite, "new", "new"},  // emptied when present
      {OpenMode::kAppend, "\0x"s, "new\0x"s},
  };
  for (const Step& step : steps) {
    auto out = env.Open(file, step.mode);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->Write(step.bytes.data(), step.bytes.size()));
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(ReadBytes(file), step.after);
  }

  // Reads come back in full whatever the size asked for at a time.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  WriteBytes(file, big);
  // One byte at a time, then 1022, which does not divide 200000 (195 full reads and one of 710),
  // then 1 MiB, more than the whole file holds.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1022}, std::size_t{1} << 20}) {
    auto in = env.Open(file, OpenMode::kRead);
    ASSERT_NE(in, nullptr);
    std::string read;
    std::string buffer(chunk, '\0');
    long got;
    while ((got = in->Read(buffer.data(), chunk)) > 0) read.append(buffer.data(), got);
    // The loop also stops on a negative count; only zero means that the end was reached without an
    // error.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(read, big) << "chunks of " << chunk;
  }
}

TEST(Win32Env, FilesAreSharedWithOtherPrograms) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string file = dir.File("shared.ini");
  WriteBytes(file, "old");

  // Another program reads the file, letting others do anything with it:
  // we still read it and write it.
  {
    ForeignHandle reader(file, GENERIC_READ, kShareAll);
    ASSERT_TRUE(reader.ok());
    auto in = env.Open(file, OpenMode::kRead);
    EXPECT_NE(in, nullptr);
    // The foreign reader and our own reading handle are both still open here, so the append must
    // get along with the two of them.
    auto out = env.Open(file, OpenMode::kAppend);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->Write("+", 1));
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(ReadBytes(file), "old+");
  }

  // While we hold the file, other programs may read, write and delete it.
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kAppend, OpenMode::kWrite}) {
    // Written afresh for each mode, because the pass before ended by deleting the file.
    WriteBytes(file, "x");
    auto ours = env.Open(file, mode);
    ASSERT_NE(ours, nullptr);
    // Each foreign handle is a temporary that is closed once its check is done, so it cannot get
    // in the way of the next one.
    EXPECT_TRUE(ForeignHandle(file, GENERIC_READ, kShareAll).ok()) << "read, mode " << int(mode);
    EXPECT_TRUE(ForeignHandle(file, GENERIC_WRITE, kShareAll).ok()) << "write, mode " << int(mode);
    // Deletion succeeds only if every open handle shares it, so this fails if our handle was
    // opened without FILE_SHARE_DELETE.
    EXPECT_TRUE(DeleteFileA(file.c_str())) << "delete, mode " << int(mode);
  }
}

TEST(Win32Env, ReplaceKeepsTheTargetsAttributes) {
  Env& env = CurrentEnv();
  struct Case {
    const char* name;
    bool target_exists;
    DWORD target_attributes;
  } cases[] = {
      {"normal target", true, FILE_ATTRIBUTE_NORMAL},
      {"read-only target", true, FILE_ATTRIBUTE_READONLY},
      {"hidden read-only target", true, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
      {"missing target", false, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string target = dir.File("filters.ini");
    const std::string replacement = dir.File("27502");
    WriteBytes(replacement, "new bytes");
    if (c.target_exists) {
      WriteBytes(target, "old");
      ASSERT_TRUE(SetFileAttributesA(target.c_str(), c.target_attributes));
    }
    EXPECT_TRUE(env.ReplaceFileAtomically(replacement, target)) << c.name;
    EXPECT_EQ(ReadBytes(target), "new bytes") << c.name;
    EXPECT_FALSE(Exists(replacement)) << c.name;
    if (c.target_exists) {
      // Only these two bits are compared, since the file system may set others, such as the
      // archive bit, by itself. FILE_ATTRIBUTE_NORMAL masks to zero, so the normal target must
      // come out with neither.
      const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
      EXPECT_EQ(Attributes(target) & kept, c.target_attributes & kept) << c.name;
    }
    // DeleteFile refuses a read-only file, so the attribute is cleared before the scratch
    // directory goes at the end of the pass.
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(Win32Env, ReplaceWhileOthersHoldTheTarget) {
  Env& env = CurrentEnv();
  struct Case {
    const char* holder;
    DWORD share;
    bool may_succeed;  // the system decides whether a file open elsewhere is replaced
  } cases[] = {
      {"a reader that shares everything", kShareAll, true},
      {"a reader that does not share deletion", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string target = dir.File("filters.ini");
    const std::string replacement = dir.File("27502");
    WriteBytes(target, "old");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
    WriteBytes(replacement, "new");
    // Declared after the scratch directory and so destroyed before it, which closes the handle
    // before the directory is cleaned up.
    ForeignHandle holder(target, GENERIC_READ, c.share);
    ASSERT_TRUE(holder.ok()) << c.holder;

    if (env.ReplaceFileAtomically(replacement, target)) {
      // With may_succeed true either outcome passes, each with its own checks; with false only a
      // refusal does.
      EXPECT_TRUE(c.may_succeed) << c.holder;
      EXPECT_EQ(ReadBytes(target), "new") << c.holder;
      EXPECT_FALSE(Exists(replacement)) << c.holder;
    } else {
      // Refused (after the retries): both files as they were, attributes too.
      EXPECT_EQ(ReadBytes(target), "old") << c.holder;
      EXPECT_EQ(ReadBytes(replacement), "new") << c.holder;
      EXPECT_EQ(Attributes(target) & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY})
          << c.holder;
      // The replacement was written without the read-only bit, so finding it here would mean that
      // a refused attempt left the target's attributes on it.
      EXPECT_EQ(Attributes(replacement) & FILE_ATTRIBUTE_READONLY, DWORD{0}) << c.holder;
    }
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(Win32Env, ReplaceNeverPutsAFileInPlaceOfADirectory) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string replacement = dir.File("27502");
  WriteBytes(replacement, "new");
  const std::string directory = dir.File("sub");
  ASSERT_TRUE(env.MakeDirectory(directory));
  EXPECT_FALSE(env.ReplaceFileAtomically(replacement, directory));
  EXPECT_EQ(ReadBytes(replacement), "new");
  // A missing replacement must fail as well, without creating the target.
  EXPECT_FALSE(env.ReplaceFileAtomically(dir.File("missing"), dir.File("target")));
  EXPECT_FALSE(Exists(dir.File("target")));
}

TEST(Win32Env, DirectoriesAndNames) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string sub = dir.File("sub");
  EXPECT_TRUE(env.MakeDirectory(sub));
  EXPECT_FALSE(env.MakeDirectory(sub)) << "an existing directory counts as a failure";
  // Only the last component is created; a missing parent is a failure.
  EXPECT_FALSE(env.MakeDirectory(dir.File("missing\\deeper")));

  const std::string name = dir.File("00042");
  EXPECT_TRUE(env.CreateExclusive(name));
  EXPECT_EQ(ReadBytes(name), "");
  EXPECT_FALSE(env.CreateExclusive(name)) << "a name already taken";
  EXPECT_FALSE(env.CreateExclusive(sub)) << "a directory's name";

  EXPECT_TRUE(env.PathExists(name));
  EXPECT_TRUE(env.PathExists(sub));
  EXPECT_FALSE(env.PathExists(dir.File("none")));

  WriteBytes(dir.File("from"), "bytes");
  WriteBytes(dir.File("to"), "older and longer");
  // The old content is longer on purpose: a copy that did not cut the file would leave "bytes and
  // longer".
  EXPECT_TRUE(env.CopyFileOver(dir.File("from"), dir.File("to")));
  EXPECT_EQ(ReadBytes(dir.File("to")), "bytes");
  EXPECT_FALSE(env.CopyFileOver(dir.File("none"), dir.File("to")));

  EXPECT_TRUE(env.RemoveFile(name));
  EXPECT_FALSE(env.PathExists(name));
  EXPECT_FALSE(env.RemoveFile(name));

  EXPECT_EQ(env.FinalPath(dir.File("to")), dir.File("to"));
  // A forward slash inside a native path is kept, not turned into a backslash.
  EXPECT_EQ(FromNativePath("C:\\a/b\\c"), "C:\\a/b\\c");
}

TEST(Win32Env, NormalAttributes) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string file = dir.File("target.ini");
  WriteBytes(file, "x");
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_TRUE(env.SetNormalAttributes(file));
  EXPECT_EQ(Attributes(file) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), DWORD{0});
  EXPECT_FALSE(env.SetNormalAttributes(dir.File("missing.ini")));
}

TEST(Win32CodePage, UpperCasesPastZeroBytes) {
  // The whole text, not just up to its first zero byte.
  std::string text("ab\0cd", 5);
  // The length 5 is given explicitly above, as a plain literal would end at the zero byte and
  // leave "cd" untested.
  UpperCaseInPlace(text);
  EXPECT_EQ(text, std::string("AB\0CD", 5));
  EXPECT_EQ(ActiveCodePage(), static_cast<int>(GetACP()));
  EXPECT_TRUE(SelectCodePage(ActiveCodePage()));
  // The argument is chosen to differ from the active page whatever that is: 1252 when 932 is
  // active, otherwise 932. Selecting another page than the active one must be refused.
  EXPECT_FALSE(SelectCodePage(ActiveCodePage() == 932 ? 1252 : 932));
}

}  // namespace
}  // namespace zevrin::platform
#endif  // _WIN32
