// The Win32 layer's own path cutting and joining, on paths that reach it
// from the core in UTF-8, under whichever active code page the test runs
// (tests/wine/test_win32_code_page_paths.sh runs these under double-byte
// code pages, where the trail byte of a character may be 0x5C, the byte of
// "\").  Every name here is UTF-16 to the system whatever the code page
// holds, and no character of a name is ever a separator.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "files/path_ops.h"
#include "platform/win32/win32_paths.h"

namespace zevrin::platform::win32 {
namespace {

// The UTF-16 of a UTF-8 literal.
std::wstring W(const char* utf8) { return Widen(utf8); }

// Folder names: those whose last character ends in 0x5C in a double-byte
// code page (機能, 表, ソ in 932; 乗 in 936; 功, 許 in 950), names that
// code page 1252 cannot hold, and fullwidth look-alikes of syntax.
constexpr const char* kFolders[] = {
    "\xE6\xA9\x9F\xE8\x83\xBD", "\xE8\xA1\xA8", "\xE3\x82\xBD", "\xE4\xB9\x97", "\xE5\x8A\x9F", "\xE8\xA8\xB1",
    "\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0",  // Ольга
    "\xCE\xA9mega",                               // Ωmega
    "a\xEF\xBD\x9C" "b",                          // a｜b
    "x\xEF\xBC\x8FREMOVE",                        // x／REMOVE
    "a\xC2\xA5" "b",                              // a¥b
};

TEST(Win32PathsTest, NamesAreNeverSeparators) {
  for (const char* name : kFolders) {
    const std::string folder = std::string("C:\\") + name;
    Native native = NativeOf(folder + "\\t.ini");
    ASSERT_EQ(native.status, Status::kOk) << name;
    EXPECT_FALSE(native.device) << name;
    EXPECT_EQ(native.path.utf16, W((folder + "\\t.ini").c_str())) << name;
    EXPECT_EQ(ParentOf(native.path).utf16, W(folder.c_str())) << name;
    EXPECT_EQ(ParentOf(ParentOf(native.path)).utf16, L"C:\\") << name;
    EXPECT_EQ(LeafOf(ParentOf(native.path)), W(name)) << name;
    EXPECT_EQ(Join(ParentOf(native.path), "u.ini").utf16, W((folder + "\\u.ini").c_str())) << name;
    EXPECT_EQ(Utf8Of(native.path.utf16), folder + "\\t.ini") << name;
    // The core's own path operations, on the same UTF-8 text.
    EXPECT_EQ(DirectoryOf(folder + "\\t.ini"), folder) << name;
    EXPECT_EQ(JoinPath(folder + "\\", "t.ini"), folder + "\\t.ini") << name;
  }
}

TEST(Win32PathsTest, SingleByteSeparators) {
  SysPath path;
  path.utf16 = L"C:\\a\\b";
  EXPECT_EQ(ParentOf(path).utf16, L"C:\\a");
  path.utf16 = L"C:\\b";
  EXPECT_EQ(ParentOf(path).utf16, L"C:\\");
  path.utf16 = L"C:\\";
  EXPECT_EQ(Join(path, "t.ini").utf16, L"C:\\t.ini");
  path.utf16 = L"C:\\a";
  EXPECT_EQ(Join(path, "t.ini").utf16, L"C:\\a\\t.ini");
}

TEST(Win32PathsTest, LongPathsTakeTheLongForm) {
  // Below the limit as written; from it on in the "\\?\" form, joined or made full.
  const std::string folder = "C:\\" + std::string(kPlainLimit - 10, 'd');
  SysPath short_folder;
  short_folder.utf16 = W(folder.c_str());
  EXPECT_EQ(Join(short_folder, "t.ini").utf16, W((folder + "\\t.ini").c_str()));
  EXPECT_EQ(Join(short_folder, "0123456789").utf16, L"\\\\?\\" + W((folder + "\\0123456789").c_str()));
  EXPECT_EQ(NativeOf(folder + "\\0123456789").path.utf16, L"\\\\?\\" + W((folder + "\\0123456789").c_str()));
}

TEST(Win32PathsTest, NamesThatThePlainFormReadsOtherwiseTakeTheLongForm) {
  // A name that the system gave may end in dots or blanks, or be a
  // device's name; the plain form would strip the one and open the other.
  const struct {
    const wchar_t* path;
    const wchar_t* form;
  } cases[] = {
      {L"C:\\a\\t.ini", L"C:\\a\\t.ini"},
      {L"\\\\?\\C:\\a\\t.ini", L"C:\\a\\t.ini"},
      {L"C:\\a\\t.ini.", L"\\\\?\\C:\\a\\t.ini."},
      {L"\\\\?\\C:\\a\\t.ini ", L"\\\\?\\C:\\a\\t.ini "},
      {L"C:\\a\\t.ini. .", L"\\\\?\\C:\\a\\t.ini. ."},
      {L"C:\\dir.\\t.ini", L"\\\\?\\C:\\dir.\\t.ini"},
      {L"C:\\dir \\t.ini", L"C:\\dir \\t.ini"},
      {L"C:\\a\\aux.ini", L"\\\\?\\C:\\a\\aux.ini"},
      {L"C:\\a\\NUL", L"\\\\?\\C:\\a\\NUL"},
      {L"C:\\a\\...", L"\\\\?\\C:\\a\\..."},
  };
  for (const auto& c : cases) EXPECT_EQ(InSystemForm(c.path).utf16, c.form) << Utf8Of(c.path);
  // A folder that is exact inside its file's path may not be so as the
  // last component, and its file's name joined to it may not be either.
  SysPath in_blank = InSystemForm(L"C:\\dir \\t.ini");
  EXPECT_EQ(ParentOf(in_blank).utf16, L"\\\\?\\C:\\dir ");
  EXPECT_EQ(Join(ParentOf(in_blank), "u.ini").utf16, L"C:\\dir \\u.ini");
  SysPath folder;
  folder.utf16 = L"C:\\a";
  EXPECT_EQ(Join(folder, "con.txt").utf16, L"\\\\?\\C:\\a\\con.txt");
}

TEST(Win32PathsTest, LongFormNamesOutsideTheDisksAreDevices) {
  // GetFullPathName leaves a "\\?\" path as it is; only a drive, a share or
  // a volume after the prefix is a file on a disk.
  const struct {
    const char* path;
    bool device;
  } cases[] = {
      {"\\\\?\\C:\\a\\t.ini", false},
      {"\\\\?\\z:\\t.ini", false},
      {"\\\\?\\UNC\\server\\share\\t.ini", false},
      {"\\\\?\\unc\\server\\share\\t.ini", false},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\t.ini", false},
      {"\\\\?\\COM1", true},
      {"\\\\?\\pipe\\zevrin", true},
      {"\\\\?\\GLOBALROOT\\Device\\Null", true},
      {"\\\\?\\CONIN$", true},
      {"\\\\.\\pipe\\zevrin", true},
  };
  for (const auto& c : cases) {
    const Native native = NativeOf(c.path);
    ASSERT_EQ(native.status, Status::kOk) << c.path;
    EXPECT_EQ(native.device, c.device) << c.path;
  }
}

}  // namespace
}  // namespace zevrin::platform::win32
