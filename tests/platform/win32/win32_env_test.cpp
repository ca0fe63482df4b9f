// The Win32 layer against the real system (under Wine on the build
// machine): what an open says about a path, devices, sharing, long paths,
// the locked replacement and the places that the system names.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "platform/win32/win32_thread.h"

namespace zevrin::platform {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::Thread;
using testing::WriteBytes;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int kLockWait = 5000;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                   wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return wide;
}

// The "\\?\" form that reaches a long path.
std::wstring LongWide(const std::string& full_path) { return L"\\\\?\\" + Wide(full_path); }

std::string ReadAll(File& file) {
  std::string bytes;
  char buffer[4096];
  long got;
  while ((got = file.Read(buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
  return got == 0 ? bytes : "<read error>";
}

bool WriteAll(File& file, const std::string& bytes) {
  return file.Write(bytes.data(), bytes.size()) && file.Flush() && file.Sync();
}

// A thread of its own, joined on destruction.  (The win32 thread model's
// library has no std::thread.)  A Windows mutex belongs to the thread that
// took it, so a second thread stands for a second run here.
// A handle held by "another program", with the access and the sharing that
// program asks for; Release lets it go early.
class ForeignHandle {
 public:
  ForeignHandle(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ForeignHandle() { Release(); }
  ForeignHandle(const ForeignHandle&) = delete;
  ForeignHandle& operator=(const ForeignHandle&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (ok()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// Lets a foreign handle go after `delay_ms` on a thread of its own.
class ReleaseLater {
 public:
  ReleaseLater(ForeignHandle& holder, int delay_ms)
      : thread_([&holder, delay_ms] {
          Sleep(static_cast<DWORD>(delay_ms));
          holder.Release();
        }) {}

 private:
  Thread thread_;
};

// Removes a tree that may lie beyond MAX_PATH, through the wide functions.
void RemoveTreeWide(const std::wstring& long_path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((long_path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = long_path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTreeWide(child);
      } else {
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(long_path.c_str());
}

// A folder inside a scratch directory whose full path is longer than
// `length` characters, made and removed through the wide functions.
class LongFolder {
 public:
  LongFolder(const ScratchDir& dir, std::size_t length) : top_(dir.File(std::string(120, 'l'))) {
    path_ = top_;
    CreateDirectoryW(LongWide(path_).c_str(), nullptr);
    while (path_.size() <= length) {
      path_ += "\\" + std::string(120, 'n');
      CreateDirectoryW(LongWide(path_).c_str(), nullptr);
    }
  }
  ~LongFolder() { RemoveTreeWide(LongWide(top_)); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }

  static void Write(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(LongWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
  }
  static std::string Read(const std::string& path) {
    HANDLE file = CreateFileW(LongWide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
  }
  static bool Exists(const std::string& path) {
    return GetFileAttributesW(LongWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  std::string top_;
  std::string path_;
};

// Runs a whole replacement of `path` with `bytes`; "" on success, otherwise
// the step that failed.
std::string ReplaceWith(const std::string& path, const std::string& bytes,
                        const std::string& work_name = "27502") {
  Begun begun = CurrentEnv().BeginReplacement(path, kLockWait);
  if (!begun) return "begin: " + begun.error;
  File* work = begun->CreateWork(work_name);
  if (!work) return "create work";
  if (!WriteAll(*work, bytes)) return "write";
  if (!begun->KeepProperties()) return "keep properties";
  if (!begun->PutInPlace()) return "put in place";
  return "";
}

// ---- What an open says -------------------------------------------------------------

TEST(Win32EnvTest, SystemPlaces) {
  Env& env = CurrentEnv();
  const std::string program = env.ProgramPath();
  EXPECT_TRUE(EndsWith(Lower(program), "\\zevrin_tests.exe")) << program;
  EXPECT_TRUE(env.Open(program, OpenMode::kRead)) << program;

  const std::string temp = env.TempDirectory();
  EXPECT_TRUE(EndsWith(temp, "\\")) << temp;
  DWORD attributes = Attributes(temp);
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) << temp;
}

TEST(Win32EnvTest, OpensBesideTheProgram) {
  Env& env = CurrentEnv();
  const std::string program = env.ProgramPath();
  const std::string name = "beside-" + std::to_string(GetCurrentProcessId()) + ".dat";
  const std::string beside = program.substr(0, program.rfind('\\') + 1) + name;
  WriteBytes(beside, "ZDOC01, Document\r\n");
  Opened opened = env.OpenBesideProgram(name);
  ASSERT_TRUE(opened) << opened.error;
  EXPECT_EQ(ReadAll(*opened), "ZDOC01, Document\r\n");
  opened.file.reset();
  DeleteFileA(beside.c_str());
  EXPECT_EQ(env.OpenBesideProgram(name).status, Status::kMissing);
}

TEST(Win32EnvTest, OpenModes) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string file = dir.File("f.txt");

  Opened missing = env.Open(file, OpenMode::kRead);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.status, Status::kMissing) << missing.error;
  EXPECT_FALSE(Exists(file)) << "reading created the file";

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
    Opened out = env.Open(file, step.mode);
    ASSERT_TRUE(out) << out.error;
    EXPECT_EQ(out.status, Status::kOk);
    ASSERT_TRUE(out->Write(step.bytes.data(), step.bytes.size()));
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(ReadBytes(file), step.after);
  }

  // Reads come back in full whatever the size asked for at a time, and a
  // rewound file reads the same again.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  WriteBytes(file, big);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1022}, std::size_t{1} << 20}) {
    Opened in = env.Open(file, OpenMode::kRead);
    ASSERT_TRUE(in);
    for (int pass = 0; pass < 2; ++pass) {
      std::string read;
      std::string buffer(chunk, '\0');
      long got;
      while ((got = in->Read(buffer.data(), chunk)) > 0) read.append(buffer.data(), got);
      EXPECT_EQ(got, 0);
      EXPECT_EQ(read, big) << "chunks of " << chunk << ", pass " << pass;
      ASSERT_TRUE(in->Rewind());
    }
  }
}

// Only "not found" is missing; what exists but is not a file, or cannot be
// reached, says so.
TEST(Win32EnvTest, WhatAnOpenFinds) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  ASSERT_TRUE(CreateDirectoryA(dir.File("sub").c_str(), nullptr));
  WriteBytes(dir.File("file.ini"), "x");
  struct Case {
    std::string path;
    Status status;
  } cases[] = {
      {"", Status::kMissing},
      {dir.File("none.ini"), Status::kMissing},
      {dir.File("no folder\\none.ini"), Status::kMissing},
      {dir.File("sub"), Status::kNotRegular},
      {dir.File("file.ini\\below"), Status::kMissing},  // ERROR_PATH_NOT_FOUND
      {"NUL", Status::kNotRegular},
      {"CON", Status::kNotRegular},
      {"COM1", Status::kNotRegular},
      {"com1:", Status::kNotRegular},
      {"LPT1", Status::kNotRegular},
      {dir.File("COM1"), Status::kNotRegular},
      {dir.File("nul.ini"), Status::kNotRegular},
      {"\\\\.\\pipe\\zevrin-none", Status::kNotRegular},
  };
  for (const Case& c : cases) {
    Opened opened = env.Open(c.path, OpenMode::kRead);
    EXPECT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.status, c.status) << c.path << ": " << opened.error;
    EXPECT_FALSE(opened.error.empty()) << c.path;
  }
  // Devices are refused for writing and creation too, at once: COM1 would
  // otherwise hold a read or a write for ever.
  const std::string devices[] = {"NUL", "CON", "COM1", dir.File("COM1"), dir.File("aux.txt")};
  for (const std::string& device : devices) {
    const auto start = Clock::now();
    for (OpenMode mode : {OpenMode::kWrite, OpenMode::kAppend}) {
      EXPECT_EQ(env.Open(device, mode).status, Status::kNotRegular) << device << ", mode " << int(mode);
    }
    EXPECT_EQ(env.CreateExclusive(device).status, Status::kNotRegular) << device;
    EXPECT_FALSE(env.RemoveFile(device)) << device;
    EXPECT_FALSE(env.MakeDirectory(device)) << device;
    EXPECT_LT(MillisecondsSince(start), 1000) << device;
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"file.ini", "sub"}));
}

TEST(Win32EnvTest, FilesAreSharedWithOtherPrograms) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string file = dir.File("shared.ini");
  WriteBytes(file, "old");

  // Another program reads the file, letting others do anything with it:
  // we still read it and write it.
  {
    ForeignHandle reader(file, GENERIC_READ, kShareAll);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(env.Open(file, OpenMode::kRead));
    Opened out = env.Open(file, OpenMode::kAppend);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Write("+", 1));
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(ReadBytes(file), "old+");
  }

  // While we hold the file, other programs may read, write and delete it.
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kAppend, OpenMode::kWrite}) {
    WriteBytes(file, "x");
    Opened ours = env.Open(file, mode);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ForeignHandle(file, GENERIC_READ, kShareAll).ok()) << "read, mode " << int(mode);
    EXPECT_TRUE(ForeignHandle(file, GENERIC_WRITE, kShareAll).ok()) << "write, mode " << int(mode);
    EXPECT_TRUE(DeleteFileA(file.c_str())) << "delete, mode " << int(mode);
  }
}

// Another program that holds a file while a call is made: how it shares
// the file, when it lets go, and whether the call then succeeds.
struct HeldCase {
  const char* holder;
  DWORD share;
  int release_after_ms;  // -1: held throughout
  bool succeeds;
};

// A file that another program holds without sharing is tried again for
// about two seconds, and then counts as failed, never as missing.
TEST(Win32EnvTest, HeldFilesAreTriedAgain) {
  Env& env = CurrentEnv();
  const HeldCase cases[] = {
      {"a writer that shares reading", FILE_SHARE_READ, -1, true},
      {"a holder that shares nothing", 0, -1, false},
      {"a holder that shares nothing for half a second", 0, 500, true},
  };
  for (const HeldCase& c : cases) {
    ScratchDir dir;
    const std::string file = dir.File("held.txt");
    WriteBytes(file, "held bytes");
    ForeignHandle holder(file, GENERIC_READ | GENERIC_WRITE, c.share);
    ASSERT_TRUE(holder.ok()) << c.holder;
    const auto start = Clock::now();
    Opened opened;
    {
      std::unique_ptr<ReleaseLater> release;
      if (c.release_after_ms >= 0) release = std::make_unique<ReleaseLater>(holder, c.release_after_ms);
      opened = env.Open(file, OpenMode::kRead);
    }
    const long long took = MillisecondsSince(start);
    if (c.succeeds) {
      ASSERT_TRUE(opened) << c.holder << ": " << opened.error;
      EXPECT_EQ(ReadAll(*opened), "held bytes") << c.holder;
    } else {
      EXPECT_FALSE(opened) << c.holder;
      EXPECT_EQ(opened.status, Status::kFailed) << c.holder;
      EXPECT_NE(opened.error.find("(error 32)"), std::string::npos) << opened.error;
      EXPECT_GE(took, 1500) << c.holder << ": gave up without trying again";
      EXPECT_LT(took, 6000) << c.holder;
    }
  }
}

TEST(Win32EnvTest, DirectoriesAndNames) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string sub = dir.File("sub");
  EXPECT_TRUE(env.MakeDirectory(sub));
  EXPECT_FALSE(env.MakeDirectory(sub)) << "an existing directory counts as a failure";
  EXPECT_FALSE(env.MakeDirectory(dir.File("missing\\deeper")))
      << "the core makes the folders of a backslash path one by one";
  // A path written with "/" has folders that the core cannot see; the layer
  // makes them.
  EXPECT_TRUE(env.MakeDirectory(testing::ForwardSlashes(dir.File("slash/more/deeper"))));
  EXPECT_NE(Attributes(dir.File("slash\\more\\deeper")), INVALID_FILE_ATTRIBUTES);

  const std::string name = dir.File("00042");
  Opened created = env.CreateExclusive(name);
  ASSERT_TRUE(created) << created.error;
  ASSERT_TRUE(created->Write("kept", 4));
  ASSERT_TRUE(created->Close());
  EXPECT_EQ(ReadBytes(name), "kept") << "written through the handle that reserved it";
  Opened taken = env.CreateExclusive(name);
  EXPECT_FALSE(taken) << "a name already taken";
  EXPECT_EQ(taken.status, Status::kFailed);
  EXPECT_EQ(ReadBytes(name), "kept");
  EXPECT_FALSE(env.CreateExclusive(sub)) << "a directory's name";

  EXPECT_TRUE(env.RemoveFile(name));
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(env.RemoveFile(name));
  EXPECT_EQ(FromNativePath("C:\\a/b\\c"), "C:\\a/b\\c");
}

// ---- Long paths ---------------------------------------------------------------------

TEST(Win32EnvTest, LongPathsWorkLikeShortOnes) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  LongFolder folder(dir, 300);
  ASSERT_GT(folder.path().size(), 300u);
  ASSERT_TRUE(LongFolder::Exists(folder.path())) << "the test cannot make its long folder";
  const std::string target = folder.File("registry.ini");

  Opened missing = env.Open(target, OpenMode::kRead);
  EXPECT_EQ(missing.status, Status::kMissing) << missing.error;

  LongFolder::Write(target, "old bytes");
  Opened in = env.Open(target, OpenMode::kRead);
  ASSERT_TRUE(in) << in.error;
  EXPECT_EQ(ReadAll(*in), "old bytes");
  in.file.reset();

  Opened out = env.Open(target, OpenMode::kAppend);
  ASSERT_TRUE(out) << out.error;
  ASSERT_TRUE(out->Write("+", 1) && out->Close());
  EXPECT_EQ(LongFolder::Read(target), "old bytes+");

  {
    Begun begun = env.BeginReplacement(target, kLockWait);
    ASSERT_TRUE(begun) << begun.error;
    Opened current = begun->OpenCurrent();
    ASSERT_TRUE(current) << current.error;
    EXPECT_EQ(ReadAll(*current), "old bytes+");
    current.file.reset();
    File* work = begun->CreateWork("27502");
    ASSERT_NE(work, nullptr);
    EXPECT_TRUE(LongFolder::Exists(folder.File("27502"))) << "the work file is beside the target";
    ASSERT_TRUE(WriteAll(*work, "new bytes"));
    ASSERT_TRUE(begun->KeepProperties());
    EXPECT_TRUE(begun->PutInPlace());
  }
  EXPECT_EQ(LongFolder::Read(target), "new bytes");
  EXPECT_FALSE(LongFolder::Exists(folder.File("27502")));

  EXPECT_TRUE(env.MakeDirectory(folder.File("sub")));
  EXPECT_TRUE(LongFolder::Exists(folder.File("sub")));
  Opened created = env.CreateExclusive(folder.File("00042"));
  EXPECT_TRUE(created) << created.error;
  created.file.reset();
  EXPECT_TRUE(env.RemoveFile(folder.File("00042")));
  EXPECT_FALSE(LongFolder::Exists(folder.File("00042")));
}

// ---- The replacement ------------------------------------------------------------------

TEST(Win32EnvTest, ReplacementPutsTheNewVersionInPlace) {
  Env& env = CurrentEnv();
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {{"existing target", true}, {"missing target", false}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string target = dir.File("filters.ini");
    if (c.exists) WriteBytes(target, "old");
    Begun begun = env.BeginReplacement(target, kLockWait);
    ASSERT_TRUE(begun) << c.name << ": " << begun.error;
    Opened current = begun->OpenCurrent();
    if (c.exists) {
      ASSERT_TRUE(current) << c.name;
      EXPECT_EQ(ReadAll(*current), "old");
    } else {
      EXPECT_EQ(current.status, Status::kMissing) << c.name;
    }
    current.file.reset();
    File* work = begun->CreateWork("27502");
    ASSERT_NE(work, nullptr) << c.name;
    EXPECT_EQ(begun->CreateWork("27502"), nullptr) << c.name << ": a name already taken";
    ASSERT_TRUE(WriteAll(*work, "new bytes"));
    EXPECT_EQ(ReadBytes(target), c.exists ? "old" : "<missing>") << c.name;
    ASSERT_TRUE(begun->KeepProperties());
    EXPECT_TRUE(begun->PutInPlace()) << c.name;
    EXPECT_EQ(ReadBytes(target), "new bytes") << c.name;
    EXPECT_FALSE(begun->PutInPlace()) << c.name << ": a work file is put in place once";
    begun.replacement.reset();
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"filters.ini"}) << c.name;
  }
}

TEST(Win32EnvTest, AnUnfinishedReplacementChangesNothing) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string target = dir.File("filters.ini");
  WriteBytes(target, "old");
  WriteBytes(dir.File("12345"), "planted");
  {
    Begun begun = env.BeginReplacement(target, kLockWait);
    ASSERT_TRUE(begun) << begun.error;
    EXPECT_EQ(begun->CreateWork("12345"), nullptr) << "a planted name is never opened";
    EXPECT_EQ(begun->CreateWork("..\\escape"), nullptr) << "not a bare name";
    File* first = begun->CreateWork("27502");
    File* second = begun->CreateWork("27503");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(WriteAll(*first, "unfinished"));
    // The lock file is there while the run holds the lock.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"12345", "27502", "27503", "filters.ini",
                                                        "filters.ini.zevrin-lock"}));
  }
  EXPECT_EQ(ReadBytes(target), "old");
  EXPECT_EQ(ReadBytes(dir.File("12345")), "planted");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"12345", "filters.ini"}));
}

TEST(Win32EnvTest, ScratchFilesReadTwiceAndVanish) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string target = dir.File("filters.ini");
  Begun begun = env.BeginReplacement(target, kLockWait);
  ASSERT_TRUE(begun) << begun.error;
  {
    Opened scratch = begun->CreateScratch("31000");
    ASSERT_TRUE(scratch) << scratch.error;
    EXPECT_FALSE(begun->CreateScratch("31000")) << "a name already taken";
    std::string bytes(100000, 'x');
    bytes += "end";
    ASSERT_TRUE(scratch->Write(bytes.data(), bytes.size()));
    ASSERT_TRUE(scratch->Rewind());
    EXPECT_EQ(ReadAll(*scratch), bytes);
    ASSERT_TRUE(scratch->Rewind());
    EXPECT_EQ(ReadAll(*scratch), bytes) << "a second read";
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"filters.ini.zevrin-lock"})
      << "the scratch file outlived its handle";
}

// The work file goes into the folder of the file that the path names,
// however the path is written, and a missing folder is made.
TEST(Win32EnvTest, TheWorkFileIsBesideTheTarget) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  ScratchDir elsewhere;
  char old_directory[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, old_directory);
  ASSERT_TRUE(SetCurrentDirectoryA(elsewhere.path().c_str()));

  struct Case {
    const char* name;
    std::string path;     // as the command line gives it
    std::string written;  // where the file then is
  } cases[] = {
      {"forward slashes", testing::ForwardSlashes(dir.File("fm/registry.ini")), dir.File("fm\\registry.ini")},
      {"mixed separators", dir.File("fm/mixed.ini"), dir.File("fm\\mixed.ini")},
      {"a missing folder, forward slashes", testing::ForwardSlashes(dir.File("new/deeper/registry.ini")),
       dir.File("new\\deeper\\registry.ini")},
      {"a missing folder, backslashes", dir.File("other\\registry.ini"), dir.File("other\\registry.ini")},
      {"dot segments", dir.File("fm\\..\\fm\\.\\dots.ini"), dir.File("fm\\dots.ini")},
  };
  ASSERT_TRUE(CreateDirectoryA(dir.File("fm").c_str(), nullptr));
  for (const Case& c : cases) {
    Begun begun = env.BeginReplacement(c.path, kLockWait);
    ASSERT_TRUE(begun) << c.name << ": " << begun.error;
    File* work = begun->CreateWork("27502");
    ASSERT_NE(work, nullptr) << c.name;
    const std::string folder = c.written.substr(0, c.written.rfind('\\'));
    EXPECT_TRUE(Exists(folder + "\\27502")) << c.name << ": not beside the target";
    EXPECT_TRUE(elsewhere.Entries().empty()) << c.name << ": in the current directory";
    ASSERT_TRUE(WriteAll(*work, c.name));
    EXPECT_TRUE(begun->PutInPlace()) << c.name;
    EXPECT_EQ(ReadBytes(c.written), c.name);
  }
  SetCurrentDirectoryA(old_directory);
}

// While the new version is written, the work file is the run's alone: no
// other program may write it, or delete or rename it (its bytes would then
// not be the ones put in place); reading it (a virus scanner) is allowed.
TEST(Win32EnvTest, NoOneElseWritesTheWorkFile) {
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  WriteBytes(target, "old");
  Begun begun = CurrentEnv().BeginReplacement(target, kLockWait);
  ASSERT_TRUE(begun) << begun.error;
  File* work = begun->CreateWork("27502");
  ASSERT_NE(work, nullptr);
  ASSERT_TRUE(work->Write("new", 3) && work->Flush());
  struct Case {
    const char* name;
    DWORD access;
    bool opens;
  } cases[] = {
      {"writing", GENERIC_WRITE, false},
      {"appending", FILE_APPEND_DATA, false},
      {"deleting or renaming", DELETE, false},
      {"reading", GENERIC_READ, true},
  };
  for (const Case& c : cases) {
    HANDLE other = CreateFileA(dir.File("27502").c_str(), c.access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    EXPECT_EQ(other != INVALID_HANDLE_VALUE, c.opens) << c.name;
    if (!c.opens) {
      EXPECT_EQ(error, DWORD{ERROR_SHARING_VIOLATION}) << c.name;
    }
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
  ASSERT_TRUE(work->Sync());
  EXPECT_TRUE(begun->KeepProperties());
  EXPECT_TRUE(begun->PutInPlace());
  EXPECT_EQ(ReadBytes(target), "new");
}

// "C:name.ini" names a file in that drive's current folder, which is not
// the process's current directory when that is on another drive.
TEST(Win32EnvTest, DriveRelativeTargets) {
  ScratchDir dir;
  const char drive = dir.path()[0];
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  if (dir.path()[1] != ':' || windows[0] == drive) GTEST_SKIP() << "needs a second drive";
  char old_directory[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, old_directory);
  const std::string variable = "="s + drive + ":";
  ASSERT_TRUE(SetCurrentDirectoryA(windows));
  ASSERT_TRUE(SetEnvironmentVariableA(variable.c_str(), dir.path().c_str()));
  const std::string target = std::string(1, drive) + ":registry.ini";
  std::string failed = ReplaceWith(target, "drive relative");
  SetCurrentDirectoryA(old_directory);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(ReadBytes(dir.File("registry.ini")), "drive relative");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"registry.ini"});
  EXPECT_FALSE(Exists(std::string(windows) + "\\registry.ini"));
  EXPECT_FALSE(Exists(std::string(windows) + "\\27502"));
}

TEST(Win32EnvTest, OnlyFilesAreReplaced) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  ASSERT_TRUE(CreateDirectoryA(dir.File("folder.ini").c_str(), nullptr));
  struct Case {
    std::string path;
    Status status;
  } cases[] = {
      {"NUL", Status::kNotRegular},
      {"CON", Status::kNotRegular},
      {"COM1", Status::kNotRegular},
      {dir.File("COM1"), Status::kNotRegular},
      {dir.File("new\\COM1.ini"), Status::kNotRegular},
      {dir.File("folder.ini"), Status::kNotRegular},
      {"", Status::kFailed},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    Begun begun = env.BeginReplacement(c.path, kLockWait);
    EXPECT_FALSE(begun) << c.path;
    EXPECT_EQ(begun.status, c.status) << c.path << ": " << begun.error;
    EXPECT_LT(MillisecondsSince(start), 1000) << c.path;
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder.ini"}) << "no folder for a device name";
}

// Another program holds the target while it is replaced: the rename waits
// for it about two seconds; when it never lets go, the target keeps its
// bytes and attributes and nothing is left beside it.  Wine refuses to
// rename over a file that any handle holds, however it shares.
TEST(Win32EnvTest, ReplacementWhileOthersHoldTheTarget) {
  const DWORD kMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const HeldCase cases[] = {
      {"a reader that shares everything", kShareAll, -1, false},
      {"a reader that does not share deletion", FILE_SHARE_READ | FILE_SHARE_WRITE, -1, false},
      {"a reader that shares nothing", 0, -1, false},
      {"a reader that lets go after half a second", FILE_SHARE_READ | FILE_SHARE_WRITE, 500, true},
  };
  for (const HeldCase& c : cases) {
    ScratchDir dir;
    const std::string target = dir.File("filters.ini");
    WriteBytes(target, "old");
    Begun begun = CurrentEnv().BeginReplacement(target, kLockWait);
    ASSERT_TRUE(begun) << c.holder << ": " << begun.error;
    File* work = begun->CreateWork("27502");
    ASSERT_NE(work, nullptr);
    ASSERT_TRUE(WriteAll(*work, "new"));
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), kMarks));
    ForeignHandle holder(target, GENERIC_READ, c.share);
    ASSERT_TRUE(holder.ok()) << c.holder;
    const auto start = Clock::now();
    bool placed;
    {
      std::unique_ptr<ReleaseLater> release;
      if (c.release_after_ms >= 0) release = std::make_unique<ReleaseLater>(holder, c.release_after_ms);
      placed = begun->PutInPlace();
    }
    const long long took = MillisecondsSince(start);
    holder.Release();
    begun.replacement.reset();
    EXPECT_EQ(placed, c.succeeds) << c.holder;
    if (c.succeeds) {
      EXPECT_EQ(ReadBytes(target), "new") << c.holder;
    } else {
      EXPECT_EQ(ReadBytes(target), "old") << c.holder;
      EXPECT_EQ(Attributes(target) & kMarks, kMarks) << c.holder;
      EXPECT_GE(took, 1500) << c.holder << ": gave up without trying again";
    }
    EXPECT_LT(took, 6000) << c.holder;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"filters.ini"}) << c.holder;
  }
}

// Writes "new" into the work file 27502 of a replacement begun and keeps
// the target's properties, as a run does before its rename.
void WriteNewWork(Begun& begun, const char* name) {
  ASSERT_TRUE(begun) << name << ": " << begun.error;
  File* work = begun->CreateWork("27502");
  ASSERT_NE(work, nullptr) << name;
  ASSERT_TRUE(WriteAll(*work, "new"));
  ASSERT_TRUE(begun->KeepProperties()) << name << ": " << begun->ErrorText();
}

// The target's attributes change only with the target: made normal right
// before the rename, which the new version then takes with attributes of
// its own; a replacement that ends without it leaves them as they were.
TEST(Win32EnvTest, AttributesChangeOnlyWithTheTarget) {
  const DWORD kMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  struct Case {
    const char* name;
    bool put_in_place;
    const char* bytes;
    DWORD marks;
  } cases[] = {
      {"put in place", true, "new", 0},
      {"ended before its rename", false, "old", kMarks},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string target = dir.File("filters.ini");
    WriteBytes(target, "old");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), kMarks));
    {
      Begun begun = CurrentEnv().BeginReplacement(target, kLockWait);
      ASSERT_NO_FATAL_FAILURE(WriteNewWork(begun, c.name));
      EXPECT_EQ(Attributes(target) & kMarks, kMarks) << c.name << ": before the rename";
      if (c.put_in_place) {
        EXPECT_TRUE(begun->PutInPlace()) << c.name << ": " << begun->ErrorText();
      }
    }
    EXPECT_EQ(ReadBytes(target), c.bytes) << c.name;
    EXPECT_EQ(Attributes(target) & kMarks, c.marks) << c.name;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"filters.ini"}) << c.name;
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// The five-digit file of the folder, or "".
std::string WorkFileIn(const ScratchDir& dir) {
  for (const std::string& name : dir.Entries()) {
    if (name.size() == 5 && name.find_first_not_of("0123456789") == std::string::npos) return name;
  }
  return "";
}

// Another program (a virus scanner) holds the work file without sharing its
// deletion, so that it cannot be renamed.  While the old target is at its
// name it stays whole and the work file goes; once the old target has gone
// from its name (someone else removed it), the work file may be the only
// copy and stays, and the replacement says where it is.
TEST(Win32EnvTest, AHeldWorkFileIsNeverTheCopyLost) {
  struct Case {
    const char* name;
    bool target_vanishes;
    bool held;
    bool placed;
    const char* target_after;
    bool work_kept;
  } cases[] = {
      {"held, the target whole", false, true, false, "old", false},
      {"held, the target gone", true, true, false, "<missing>", true},
      {"not held, the target gone", true, false, true, "new", false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string target = dir.File("filters.ini");
    WriteBytes(target, "old");
    bool placed;
    std::string kept;
    std::string error;
    const auto start = Clock::now();
    {
      Begun begun = CurrentEnv().BeginReplacement(target, kLockWait);
      ASSERT_NO_FATAL_FAILURE(WriteNewWork(begun, c.name));
      if (c.target_vanishes) {
        ASSERT_TRUE(DeleteFileA(target.c_str())) << c.name;
      }
      std::unique_ptr<ForeignHandle> holder;
      if (c.held) {
        holder = std::make_unique<ForeignHandle>(dir.File("27502"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(holder->ok()) << c.name;
      }
      placed = begun->PutInPlace();
      kept = begun->KeptWork();
      error = begun->ErrorText();
    }
    EXPECT_EQ(placed, c.placed) << c.name;
    EXPECT_EQ(ReadBytes(target), c.target_after) << c.name;
    if (c.held) {
      EXPECT_GE(MillisecondsSince(start), 1500) << c.name << ": gave up without trying again";
      EXPECT_NE(error, "") << c.name;
    }
    if (c.work_kept) {
      EXPECT_TRUE(EndsWith(Lower(kept), Lower(dir.File("27502")).substr(2))) << c.name << ": " << kept;
      EXPECT_EQ(ReadBytes(dir.File("27502")), "new") << c.name << ": the new version is kept";
    } else {
      EXPECT_EQ(kept, "") << c.name;
      EXPECT_EQ(WorkFileIn(dir), "") << c.name << ": the work file is deleted";
    }
  }
}

// The folders made for a missing target go again when nothing is put in
// place: only those the replacement made, only when empty.  They are made
// in a loop, so any depth works.
TEST(Win32EnvTest, FoldersMadeForNothingAreRemoved) {
  const std::string deep = [] {
    std::string path = "deep";
    for (int i = 0; i < 150; ++i) path += "\\d";
    return path;
  }();
  struct Case {
    const char* name;
    std::string folders;  // below the scratch folder; the first exists when `first_exists`
    bool first_exists;
    bool put_in_place;
    std::vector<std::string> left;  // entries of the scratch folder afterwards
  } cases[] = {
      {"three new folders, nothing put in place", "a\\b\\c", false, false, {}},
      {"below a folder that was there", "a\\b\\c", true, false, {"a"}},
      {"put in place", "a\\b\\c", false, true, {"a"}},
      {"150 new folders, nothing put in place", deep, false, false, {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.first_exists) {
      ASSERT_TRUE(CreateDirectoryA(dir.File("a").c_str(), nullptr));
    }
    const std::string target = dir.File(c.folders + "\\filters.ini");
    {
      Begun begun = CurrentEnv().BeginReplacement(target, kLockWait);
      ASSERT_TRUE(begun) << c.name << ": " << begun.error;
      File* work = begun->CreateWork("27502");
      ASSERT_NE(work, nullptr) << c.name;
      ASSERT_TRUE(WriteAll(*work, "new"));
      if (c.put_in_place) {
        ASSERT_TRUE(begun->KeepProperties());
        ASSERT_TRUE(begun->PutInPlace()) << c.name << ": " << begun->ErrorText();
      }
    }
    EXPECT_EQ(dir.Entries(), c.left) << c.name;
    if (c.put_in_place) {
      EXPECT_EQ(ReadBytes(target), "new") << c.name;
    }
    if (c.first_exists) {
      EXPECT_NE(Attributes(dir.File("a")), INVALID_FILE_ATTRIBUTES) << c.name;
    }
  }
}

// Owner, group and DACL of the file, as SDDL.
std::string SecurityOf(const std::string& path) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  HANDLE file = CreateFileA(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(file);
  if (error != ERROR_SUCCESS) return "<error " + std::to_string(error) + ">";
  char* text = nullptr;
  std::string sddl = "<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return sddl;
}

// The new version has the old one's owner, group and DACL.
TEST(Win32EnvTest, TheTargetKeepsItsSecurity) {
  ScratchDir dir;
  const std::string target = dir.File("filters.ini");
  WriteBytes(target, "old");
  const std::string before = SecurityOf(target);
  ASSERT_EQ(before.compare(0, 2, "O:"), 0) << before;
  EXPECT_EQ(ReplaceWith(target, "new"), "");
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_EQ(SecurityOf(target), before);
}

// ---- The run's lock --------------------------------------------------------------------

// Every spelling of one file takes the one lock; another file's is apart.
TEST(Win32EnvTest, OneLockPerFile) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  ASSERT_TRUE(CreateDirectoryA(dir.File("fm").c_str(), nullptr));
  const std::string target = dir.File("fm\\registry.ini");
  for (bool exists : {false, true}) {
    if (exists) WriteBytes(target, "old");
    Begun held = env.BeginReplacement(target, kLockWait);
    ASSERT_TRUE(held) << held.error;
    const std::string spellings[] = {
        target,
        testing::ForwardSlashes(target),
        dir.File("FM\\REGISTRY.INI"),
        dir.File("fm\\..\\fm\\registry.ini"),
    };
    for (const std::string& spelling : spellings) {
      // From another thread, as another process would wait.
      Begun other;
      long long took = 0;
      Thread([&] {
        const auto start = Clock::now();
        other = env.BeginReplacement(spelling, 300);
        took = MillisecondsSince(start);
      }).join();
      EXPECT_FALSE(other) << spelling << (exists ? " (existing)" : " (missing)");
      EXPECT_EQ(other.status, Status::kTimedOut) << spelling << ": " << other.error;
      EXPECT_GE(took, 250) << spelling;
      // The same thread cannot take it twice either.
      EXPECT_EQ(env.BeginReplacement(spelling, 100).status, Status::kTimedOut) << spelling;
    }
    Begun apart = env.BeginReplacement(dir.File("fm\\other.ini"), 100);
    EXPECT_TRUE(apart) << "another file's lock: " << apart.error;
  }
  // Released with the replacement.
  EXPECT_TRUE(env.BeginReplacement(target, 100));
}

TEST(Win32EnvTest, ALockIsWaitedFor) {
  Env& env = CurrentEnv();
  ScratchDir dir;
  const std::string target = dir.File("registry.ini");
  // A lock belongs to the thread that took it, as it belongs to a process.
  HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Thread holder([&] {
    Begun held = env.BeginReplacement(target, kLockWait);
    SetEvent(taken);
    Sleep(500);
  });
  WaitForSingleObject(taken, INFINITE);
  CloseHandle(taken);
  const auto start = Clock::now();
  Begun waited = env.BeginReplacement(target, kLockWait);
  const long long took = MillisecondsSince(start);
  holder.join();
  EXPECT_TRUE(waited) << waited.error;
  EXPECT_GE(took, 400);
}

TEST(Win32CodePageTest, UpperCasesPastZeroBytes) {
  // The whole text, not just up to its first zero byte.
  std::string text("ab\0cd", 5);
  UpperCaseInPlace(text);
  EXPECT_EQ(text, std::string("AB\0CD", 5));
  EXPECT_EQ(ActiveCodePage(), static_cast<int>(GetACP()));
  EXPECT_TRUE(SelectCodePage(ActiveCodePage()));
  EXPECT_FALSE(SelectCodePage(ActiveCodePage() == 932 ? 1252 : 932));
}

}  // namespace
}  // namespace zevrin::platform
