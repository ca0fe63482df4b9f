// File operations: existence, directories with their ancestors, reserved
// temporary names, appending one file to another, and the crash-safe rewrite.
#include "files/file_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/path_ops.h"
#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::EntriesOf;
using testing::Exists;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteBytes;

using Names = std::vector<std::string>;

// What ReadBytes gives for a file that is not there.
const std::string kMissing = "<missing>";

// Bytes that a text-mode copy would change: line ends, end-of-file mark,
// zero and high bytes.

const std::string kAwkwardBytes = "a\r\nb\nc\rd\x1A" "e\0f\xFF\x80\r\n"s;

bool IsFiveDigits(const std::string& name) {
  if (name.size() != 5) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The name after the last backslash.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

// A large text with a pattern that shows any lost, doubled or reordered block.
std::string LargeBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    bytes += std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\0"s);
  }
  bytes.resize(size);
  return bytes;
}

// The kind of call that was made to fail ("Read", "Open", ...), or "".
std::string FaultKind(const testing::FaultEnv& env) {
  return env.first_fault().substr(0, env.first_fault().find(' '));
}

// ---- FileExists --------------------------------------------------------------

TEST(FileExistsTest, OnlyAReadableFileExists) {
  ScratchDir dir;
  WriteBytes(dir.File("file.txt"), "x");
  WriteBytes(dir.File("empty.txt"), "");
  fs::create_directory(NativePath(dir.File("sub")));
  const struct {
    std::string path;
    int expected;
  } cases[] = {
      {"", 0},
      {dir.File("file.txt"), 1},
      {dir.File("empty.txt"), 1},
      {dir.File("missing.txt"), 0},
      {dir.File("sub"), 0},
      {dir.path(), 0},
      {dir.File("missing\\file.txt"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.expected) << c.path;
  EXPECT_EQ(dir.Entries(), (Names{"empty.txt", "file.txt", "sub"}));  // nothing created
}

TEST(FileExistsTest, FileOpenForWritingElsewhereExists) {
  ScratchDir dir;
  std::ofstream writer(NativePath(dir.File("busy.txt")), std::ios::binary);
  writer << "partial";
  EXPECT_EQ(FileExists(dir.File("busy.txt")), 1);
}

#ifndef _WIN32

TEST(FileExistsTest, LinkCountsByTheFileItNames) {
  ScratchDir dir;
  WriteBytes(dir.File("file.txt"), "x");
  fs::create_symlink(NativePath(dir.File("file.txt")), NativePath(dir.File("link")));
  fs::create_symlink(NativePath(dir.File("gone.txt")), NativePath(dir.File("dangling")));
  EXPECT_EQ(FileExists(dir.File("link")), 1);
  EXPECT_EQ(FileExists(dir.File("dangling")), 0);
}

TEST(FileExistsTest, UnreadableFileDoesNotExist) {
  ScratchDir dir;
  WriteBytes(dir.File("secret.txt"), "x");
  fs::permissions(NativePath(dir.File("secret.txt")), fs::perms::none);
  if (std::ifstream(NativePath(dir.File("secret.txt")))) {
    GTEST_SKIP() << "privileged: permissions do not stop reading";
  }
  EXPECT_EQ(FileExists(dir.File("secret.txt")), 0);
}

#endif  // _WIN32

// ---- CreateDirectories -------------------------------------------------------

// Nonzero means that the call created the directory it was given; what was
// there before stays as it was.
TEST(CreateDirectoriesTest, CreatesWhatIsMissingAndKeepsWhatIsThere) {
  const struct {
    const char* what;
    const char* existing_dir;   // made before the call; "" for none
    const char* existing_file;  // written before the call; "" for none
    const char* path;
    bool created;               // nonzero result
    const char* directory;      // a directory afterwards; "" for none
    Names entries;              // of the scratch directory afterwards
  } cases[] = {
      {"every missing ancestor", "", "", "a\\b\\c", true, "a\\b\\c", {"a"}},
      {"existing ancestors, a new last directory", "a\\b\\c", "", "a\\b\\d", true, "a\\b\\d", {"a"}},
      {"an existing directory yields 0", "", "a\\b\\keep.txt", "a\\b", false, "a\\b", {"a"}},
      {"a trailing backslash creates the directory but yields 0", "", "", "a\\b\\", false, "a\\b", {"a"}},
      {"a file in the way of an ancestor yields 0", "", "file", "file\\sub", false, "", {"file"}},
      {"a file in the way of the directory yields 0", "", "file", "file", false, "", {"file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (*c.existing_dir) fs::create_directories(NativePath(dir.File(c.existing_dir)));
    if (*c.existing_file) WriteBytes(dir.File(c.existing_file), "kept");
    EXPECT_EQ(CreateDirectories(dir.File(c.path)) != 0, c.created);
    if (*c.directory) {
      EXPECT_TRUE(fs::is_directory(NativePath(dir.File(c.directory))));
    }
    if (*c.existing_dir) {
      EXPECT_TRUE(fs::is_directory(NativePath(dir.File(c.existing_dir))));
    }
    if (*c.existing_file) {
      EXPECT_EQ(ReadBytes(dir.File(c.existing_file)), "kept");
    }
    EXPECT_EQ(dir.Entries(), c.entries);
  }
}

// ---- MakeUniqueFileName ------------------------------------------------------

// The first `count` names that a request seeded with `seconds` draws.
Names CandidatesAt(long long seconds, int count) {
  platform::SeedRandom(static_cast<unsigned>(seconds));
  Names names;
  for (int i = 0; i < count; ++i) names.push_back(testing::FiveDigits(platform::NextRandom()));
  return names;
}

// A time whose first 100 candidates are all different.
long long TimeWithDistinctCandidates() {
  for (long long seconds = 1700000000;; ++seconds) {
    const Names names = CandidatesAt(seconds, 100);
    if (std::set<std::string>(names.begin(), names.end()).size() == names.size()) return seconds;
  }
}

// A clock that stands still, so that every request for a name draws the
// same candidates.
class StoppedClock : public platform::EnvWrapper {
 public:
  explicit StoppedClock(long long seconds) : EnvWrapper(platform::CurrentEnv()), seconds_(seconds) {}
  long long TimeInSeconds() override { return seconds_; }
  void StopAt(long long seconds) { seconds_ = seconds; }
  long long seconds() const { return seconds_; }

 private:
  long long seconds_;
};

// A scratch directory, and the clock stopped at a time whose first 100
// candidates are all different.
class MakeUniqueFileNameTest : public ::testing::Test {
 protected:
  // The first `count` names that a request draws now.
  Names Candidates(int count) const { return CandidatesAt(clock_.seconds(), count); }

  ScratchDir dir_;
  StoppedClock clock_{TimeWithDistinctCandidates()};
  ScopedEnv scoped_{clock_};
};

TEST_F(MakeUniqueFileNameTest, ReservesAFiveDigitNameInTheDirectory) {
  const std::string path = MakeUniqueFileName(dir_.path() + "\\");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(DirectoryOf(path), dir_.path());
  EXPECT_TRUE(IsFiveDigits(NameOf(path))) << path;
  EXPECT_EQ(ReadBytes(path), "");  // created, empty
}

TEST_F(MakeUniqueFileNameTest, FirstFreeCandidateDrawnFromTheTime) {
  const Names candidates = Candidates(3);
  WriteBytes(dir_.File(candidates[0]), "taken");
  fs::create_directory(NativePath(dir_.File(candidates[1])));
  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File(candidates[2]));
  EXPECT_EQ(ReadBytes(dir_.File(candidates[0])), "taken");
  EXPECT_EQ(ReadBytes(dir_.File(candidates[2])), "");
}

TEST_F(MakeUniqueFileNameTest, SmallNumbersKeepTheirLeadingZeros) {
  long long seconds = 0;
  while (CandidatesAt(seconds, 1)[0] != "00007") ++seconds;
  clock_.StopAt(seconds);
  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File("00007"));
}

TEST_F(MakeUniqueFileNameTest, TwoRequestsInTheSameSecondGetDifferentFiles) {
  const std::string first = MakeUniqueFileName(dir_.path());
  const std::string second = MakeUniqueFileName(dir_.path());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(Exists(first));
  EXPECT_TRUE(Exists(second));
}

TEST_F(MakeUniqueFileNameTest, EmptyTextWhenEveryCandidateIsTaken) {
  const Names candidates = Candidates(100);
  for (std::size_t i = 0; i + 1 < candidates.size(); ++i) WriteBytes(dir_.File(candidates[i]), "taken");
  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File(candidates[99]));  // the hundredth is still tried

  EXPECT_EQ(MakeUniqueFileName(dir_.path()), "");
  EXPECT_EQ(dir_.Entries().size(), 100u);
  EXPECT_EQ(MakeUniqueFileName(dir_.File("missing")), "");
}

TEST_F(MakeUniqueFileNameTest, EmptyDirectoryGivesTheDigitsAlone) {
  const fs::path saved = fs::current_path();
  fs::current_path(NativePath(dir_.path()));
  const std::string name = MakeUniqueFileName("");
  fs::current_path(saved);
  EXPECT_TRUE(IsFiveDigits(name)) << name;
  EXPECT_EQ(dir_.Entries(), Names{name});
}

#ifndef _WIN32

TEST_F(MakeUniqueFileNameTest, NeverWritesThroughAPlantedLink) {
  const Names candidates = Candidates(2);
  fs::create_symlink(NativePath(dir_.File("victim")), NativePath(dir_.File(candidates[0])));

  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File(candidates[1]));
  EXPECT_FALSE(Exists(dir_.File("victim")));
  EXPECT_TRUE(fs::is_symlink(NativePath(dir_.File(candidates[0]))));
  EXPECT_EQ(fs::status(NativePath(dir_.File(candidates[1]))).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

#endif  // _WIN32

TEST(MakeTempFileNameTest, ReservesANameInTheTemporaryDirectory) {
  const std::string path = MakeTempFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(0, path.size() - 5), TempDirectory());
  EXPECT_TRUE(IsFiveDigits(NameOf(path))) << path;
  EXPECT_TRUE(Exists(path));
  testing::Remove(path);
}

// ---- AppendFile --------------------------------------------------------------

// The source's bytes arrive unchanged after the destination's old ones; a
// missing destination is created, with its directories.
TEST(AppendFileTest, CopiesBytesUnchangedAfterTheOldOnes) {
  const struct {
    const char* what;
    std::string source;
    const char* destination;
    std::optional<std::string> old;  // nullopt: no destination yet
  } cases[] = {
      {"bytes a text-mode copy would change", kAwkwardBytes, "target", "old\r\n\x1A"},
      {"an empty source", "", "target", "old"},
      {"an empty source, no destination yet", "", "new", std::nullopt},
      {"no destination or directories yet", kAwkwardBytes, "a\\b\\target", std::nullopt},
      {"a large source", LargeBytes(300000), "target", "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteBytes(dir.File("source"), c.source);
    if (c.old) WriteBytes(dir.File(c.destination), *c.old);
    EXPECT_EQ(AppendFile(dir.File("source"), dir.File(c.destination)), 1);
    EXPECT_EQ(ReadBytes(dir.File(c.destination)), c.old.value_or("") + c.source);
    EXPECT_EQ(ReadBytes(dir.File("source")), c.source);
  }
}

TEST(AppendFileTest, SourceThatDoesNotOpenStillPreparesTheDestination) {
  ScratchDir dir;
  fs::create_directory(NativePath(dir.File("folder")));
  for (const std::string& source : {dir.File("missing"), dir.File("folder")}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(AppendFile(source, dir.File("x\\y\\target")), 0);
    EXPECT_EQ(ReadBytes(dir.File("x\\y\\target")), "");
    WriteBytes(dir.File("old"), "old");
    EXPECT_EQ(AppendFile(source, dir.File("old")), 0);
    EXPECT_EQ(ReadBytes(dir.File("old")), "old");
  }
  EXPECT_FALSE(Exists(dir.File("missing")));
}

TEST(AppendFileTest, DestinationThatDoesNotOpenYieldsZero) {
  ScratchDir dir;
  WriteBytes(dir.File("source"), "bytes");
  fs::create_directory(NativePath(dir.File("folder")));
  WriteBytes(dir.File("file"), "plain");
  EXPECT_EQ(AppendFile(dir.File("source"), dir.File("folder")), 0);
  EXPECT_EQ(AppendFile(dir.File("source"), dir.File("file\\target")), 0);  // its directory cannot be made
  EXPECT_EQ(ReadBytes(dir.File("file")), "plain");
  EXPECT_EQ(ReadBytes(dir.File("source")), "bytes");
}

// Every call that AppendFile makes fails in turn.  A failed open, read,
// write or close of the copy yields 0; the failed creation of a directory
// that exists already changes nothing.  The old bytes stay in front, and 1
// always means that the whole source arrived.
TEST(AppendFileTest, EachFailingCallIsReported) {
  const std::string source = LargeBytes(200000);  // several reads and writes
  long clean_calls = 0;
  for (long n = 0; n == 0 || n <= clean_calls; ++n) {
    ScratchDir dir;
    WriteBytes(dir.File("from.bin"), source);
    WriteBytes(dir.File("to.bin"), "old");
    testing::FaultEnv faults(platform::CurrentEnv());
    ScopedEnv scoped(faults);
    faults.Arm(n);
    const int result = AppendFile(dir.File("from.bin"), dir.File("to.bin"));
    if (n == 0) clean_calls = faults.calls();
    SCOPED_TRACE("call " + std::to_string(n) + " failed: " + faults.first_fault());

    const std::string kind = FaultKind(faults);
    EXPECT_EQ(result, kind.empty() || kind == "MakeDirectory" ? 1 : 0);
    const std::string after = ReadBytes(dir.File("to.bin"));
    EXPECT_EQ(after.substr(0, 3), "old");
    if (result == 1) {
      EXPECT_EQ(after, "old" + source);
    }
    EXPECT_EQ(ReadBytes(dir.File("from.bin")), source);
  }
  EXPECT_GE(clean_calls, 8);
}

#ifndef _WIN32

TEST(AppendFileTest, FullDeviceYieldsZero) {
  ScratchDir dir;
  WriteBytes(dir.File("source"), "bytes");
  if (!Exists(platform::FromNativePath("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(AppendFile(dir.File("source"), platform::FromNativePath("/dev/full")), 0);
}

#endif  // _WIN32

// ---- BufferedWriter ----------------------------------------------------------

// Keeps what is written in memory; writes fail once told to.
class MemoryFile : public platform::File {
 public:
  long Read(char*, std::size_t) override { return -1; }
  bool Write(const char* data, std::size_t size) override {
    ++writes;
    if (fail) return false;
    bytes.append(data, size);
    return true;
  }
  bool Flush() override { return true; }
  bool Sync() override { return true; }
  bool Close() override { return true; }
  bool Rewind() override { return false; }

  std::string bytes;
  int writes = 0;
  bool fail = false;
};

TEST(BufferedWriterTest, SmallWritesReachTheFileInOrder) {
  MemoryFile file;
  BufferedWriter writer(file);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    writer.Write(line);
    expected += line;
  }
  const std::string big = LargeBytes(100000);
  writer.Write(big);
  writer.Write("tail");
  expected += big + "tail";
  EXPECT_TRUE(writer.Flush());
  EXPECT_TRUE(writer.ok());
  EXPECT_EQ(file.bytes, expected);
  EXPECT_LT(file.writes, 20);  // collected, not one call a line
}

TEST(BufferedWriterTest, RemembersTheFirstFailure) {
  MemoryFile file;
  BufferedWriter writer(file);
  writer.Write("lost");
  file.fail = true;
  EXPECT_FALSE(writer.Flush());
  file.fail = false;
  writer.Write("later");
  EXPECT_FALSE(writer.Flush());
  EXPECT_FALSE(writer.ok());
}

// ---- RewriteFile -------------------------------------------------------------

Producer Produce(std::string bytes, bool result = true) {
  return [bytes = std::move(bytes), result](platform::Opened&, platform::Replacement&, BufferedWriter& writer) {
    writer.Write(bytes);
    return result;
  };
}

// The producer sees the old file when there is one.  What it writes
// replaces the old bytes, or makes a missing file with its directories;
// when it refuses, the old bytes stay and no file is made.  Nothing is
// left beside the file.
TEST(RewriteFileTest, ReplacesTheContentOrLeavesTheOldBytes) {
  const struct {
    const char* what;
    const char* path;
    std::optional<std::string> old;  // nullopt: no file yet
    std::string bytes;
    bool produced;  // what the producer returns
    int result;
    std::string after;  // the file's bytes afterwards
    Names entries;      // of the scratch directory afterwards
  } cases[] = {
      {"new content replaces the old", "target.ini", "[Old]\r\nkey=1\r\n",
       "[New]\r\n" + LargeBytes(150000) + kAwkwardBytes, true, 1,
       "[New]\r\n" + LargeBytes(150000) + kAwkwardBytes, {"target.ini"}},
      {"empty content empties the file", "target.ini", "old", "", true, 1, "", {"target.ini"}},
      {"a missing file is created", "new.ini", std::nullopt, "a\r\n", true, 1, "a\r\n", {"new.ini"}},
      {"a missing file is created with its directories", "x\\y\\new.ini", std::nullopt, "b\r\n", true, 1,
       "b\r\n", {"x"}},
      {"refused content leaves the old bytes", "target.ini", "old\r\n", "half of the n", false, 0, "old\r\n",
       {"target.ini"}},
      {"refused content makes no file", "missing.ini", std::nullopt, "x", false, 0, kMissing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.File(c.path);
    if (c.old) WriteBytes(path, *c.old);
    const int result = RewriteFile(path, [&](platform::Opened& current, platform::Replacement&,
                                             BufferedWriter& writer) {
      EXPECT_EQ(bool(current), c.old.has_value());
      writer.Write(c.bytes);
      return c.produced;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadBytes(path), c.after);
    EXPECT_EQ(dir.Entries(), c.entries);
    if (c.after != kMissing) {
      EXPECT_EQ(EntriesOf(DirectoryOf(path)), Names{NameOf(path)});
    }
  }
}

// Every call that RewriteFile makes fails in turn, once and from there on.
// The file then holds its old bytes (result 0) or the new ones (result 1),
// and nothing is left beside it but a file whose removal was made to fail.
TEST(RewriteFileTest, FailingCallsLeaveTheOldOrTheNewFile) {
  const std::string fresh = "[New]\r\n" + LargeBytes(150000);  // several writes
  const std::set<std::string> must_fail = {"BeginReplacement", "OpenCurrent", "Write", "KeepProperties",
                                          "Sync", "PutInPlace"};
  for (testing::FaultMode mode : {testing::FaultMode::kOnce, testing::FaultMode::kPersistent}) {
    long clean_calls = 0;
    for (long n = 0; n == 0 || n <= clean_calls; ++n) {
      ScratchDir dir;
      WriteBytes(dir.File("target.ini"), "old\r\n");
      testing::FaultEnv faults(platform::CurrentEnv());
      ScopedEnv scoped(faults);
      faults.Arm(n, mode);
      const int result = RewriteFile(dir.File("target.ini"), Produce(fresh));
      if (n == 0) clean_calls = faults.calls();
      SCOPED_TRACE(std::string(mode == testing::FaultMode::kOnce ? "call " : "every call from ") +
                   std::to_string(n) + " failed: " + faults.first_fault());

      if (must_fail.count(FaultKind(faults))) {
        EXPECT_EQ(result, 0);
      }
      EXPECT_EQ(ReadBytes(dir.File("target.ini")), result == 1 ? fresh : "old\r\n");
      Names left;
      for (const std::string& name : dir.Entries()) {
        bool excused = false;
        for (const std::string& path : faults.failed_removals()) excused = excused || NameOf(path) == name;
        if (!excused) left.push_back(name);
      }
      EXPECT_EQ(left, Names{"target.ini"});
    }
    EXPECT_GE(clean_calls, 8);
  }
}

TEST(RewriteFileTest, DirectoryInTheWayIsLeftAlone) {
  ScratchDir dir;
  WriteBytes(dir.File("target.ini\\inside"), "kept");
  EXPECT_EQ(RewriteFile(dir.File("target.ini"), Produce("new")), 0);
  EXPECT_EQ(ReadBytes(dir.File("target.ini\\inside")), "kept");
  EXPECT_EQ(dir.Entries(), Names{"target.ini"});
}

#ifndef _WIN32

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

#endif  // _WIN32

}  // namespace
}  // namespace zevrin
