/*
 * Exercises section listing, copying and removal, key-line collection, existence checks, directory
 * creation, unique names and file appending against real files, and pins down their results and
 * the exact bytes they leave. Tests set up their inputs in a ScratchDir, call the operation with
 * backslash paths and then look at the disk through std streams and std::filesystem, so the checks
 * do not pass through a replaced Env. The section tests share kSample. The unique-name tests stop
 * the clock, because the names drawn depend on the time and CandidatesAt can then predict them.
 * One append test installs a FaultEnv and makes one platform call fail per pass.
 */
#include "support/merge_reference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files/path_ops.h"
#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::Exists;
using testing::FaultKind;
using testing::kAwkwardBytes;
using testing::LargeBytes;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteBytes;

using Names = std::vector<std::string>;

// The name after the last backslash.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

// Compares with '0' and '9' directly, so the locale has no say and signs or spaces are refused:
// "00042" passes, "0042" fails on length and "+0042" on its first character.
bool IsFiveDigits(const std::string& name) {
  if (name.size() != 5) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}


// A registration file with the shapes the operations must keep apart: lines
// before the first header, mixed line ends, a name heading two sections in
// different letter case, a blank line inside a section, a key line that is
// also a header, and a last line without a line end.
const std::string kSample =
    "preamble\n"
    "[First]\r\n"
    "a=1\n"
    "\n"
    "[ Second ]  tail\r\n"
    "b=2\r\n"
    "junk line\r\n"
    "[first]\n"
    "c=3\n"
    "x=[Tricky]\n"
    "d=4";

// The list starts with a stale entry to show that a call replaces what the list held, even when a
// missing file gives 0. kSample yields four names: the padding in "[ Second ]" is trimmed, First
// and first stay separate entries in their own spelling, and Tricky comes from the key line that
// also counts as a header.
TEST(ListSectionsTest, ListsEveryHeaderInFileOrder) {
  ScratchDir dir;
  WriteBytes(dir.File("s.ini"), kSample);
  StringList names{"stale"};
  EXPECT_EQ(ListSections(dir.File("s.ini"), names), 1);
  EXPECT_EQ(names, (StringList{"First", "Second", "first", "Tricky"}));

  WriteBytes(dir.File("none.ini"), "a=1\nb=2\n");
  EXPECT_EQ(ListSections(dir.File("none.ini"), names), 1);
  EXPECT_TRUE(names.empty());

  names = {"stale"};
  EXPECT_EQ(ListSections(dir.File("missing.ini"), names), 0);
  EXPECT_TRUE(names.empty());
}

struct CopyCase {
  const char* name;
  StringList sections;
  std::string expected;
};

// A section runs from its header to the next one, blank and junk lines included, and comes out
// with CRLF ends whatever the source had. {"FIRST"} matches both First and first, and the copy of
// the latter stops before x=[Tricky], which opens a section of its own. The preamble belongs to no
// section and appears in none of the results.
TEST(CopySectionsTest, WritesListedSectionsInSourceOrder) {
  const CopyCase cases[] = {
      {"nothing listed", {}, ""},
      {"name heading two sections, other letter case", {"FIRST"},
       "[First]\r\na=1\r\n\r\n[first]\r\nc=3\r\n"},
      {"list order does not matter", {"tricky", "second"},
       "[ Second ]  tail\r\nb=2\r\njunk line\r\nx=[Tricky]\r\nd=4\r\n"},
      {"a padded name matches nothing", {" First"}, ""},
  };
  ScratchDir dir;
  WriteBytes(dir.File("s.ini"), kSample);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content is put back before each case, so a destination that is not replaced shows up
    // even where the expected result is empty.
    WriteBytes(dir.File("out.ini"), "old content\r\n");
    EXPECT_EQ(CopySections(dir.File("s.ini"), dir.File("out.ini"), c.sections), 1);
    EXPECT_EQ(ReadBytes(dir.File("out.ini")), c.expected);
  }
}

// The 0 reports the missing source, yet the destination has been truncated all the same. A caller
// must not take 0 to mean that the old contents are still there.
TEST(CopySectionsTest, MissingSourceStillEmptiesTheDestination) {
  ScratchDir dir;
  WriteBytes(dir.File("out.ini"), "old content\r\n");
  EXPECT_EQ(CopySections(dir.File("missing.ini"), dir.File("out.ini"), {"First"}), 0);
  EXPECT_EQ(ReadBytes(dir.File("out.ini")), "");
}

struct RemoveCase {
  const char* name;
  std::string before;
  StringList sections;
  std::string after;
};

// A call rewrites the file even when nothing matches: with an empty list every line of kSample
// ends in CRLF afterwards, including d=4, which had no line end. Removing "first" takes [First]
// with its blank line and [first] with c=3. The UTF-8 mark is not part of the first header, so
// [Gone] still matches, and the mark is kept in front of [Kept].
TEST(RemoveSectionsTest, RewritesTheFileWithoutListedSections) {
  const RemoveCase cases[] = {
      {"nothing listed: line ends normalised, last line ends", kSample, {},
       "preamble\r\n[First]\r\na=1\r\n\r\n[ Second ]  tail\r\nb=2\r\njunk line\r\n"
       "[first]\r\nc=3\r\nx=[Tricky]\r\nd=4\r\n"},
      {"both sections of a name, with their trailing lines", kSample, {"first"},
       "preamble\r\n[ Second ]  tail\r\nb=2\r\njunk line\r\nx=[Tricky]\r\nd=4\r\n"},
      {"lines before the first header always stay", kSample, {"First", "Second", "Tricky"},
       "preamble\r\n"},
      {"no headers at all", "a=1\nb=2", {"a"}, "a=1\r\nb=2\r\n"},
      {"empty file stays empty", "", {"x"}, ""},
      {"UTF-8 mark stays at the start", "\xEF\xBB\xBF[Gone]\r\nk=v\r\n[Kept]\r\n", {"Gone"},
       "\xEF\xBB\xBF[Kept]\r\n"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("t.ini"), c.before);
    EXPECT_EQ(RemoveSections(dir.File("t.ini"), c.sections), 1);
    EXPECT_EQ(ReadBytes(dir.File("t.ini")), c.after);
    // Only t.ini may stand in the directory afterwards, so a rewrite that goes through a work file
    // must not leave that file behind.
    EXPECT_EQ(dir.Entries(), StringList{"t.ini"});
  }
}

TEST(RemoveSectionsTest, MissingFileIsNotCreated) {
  ScratchDir dir;
  EXPECT_EQ(RemoveSections(dir.File("missing.ini"), {"x"}), 0);
  EXPECT_TRUE(dir.Entries().empty());
}

// A collected line keeps its own spacing, as "  A = 1 " shows. Lines without an equals sign, with
// a blank key, or before the first header are left out. C=3 is found although its header is
// spelled ZANTO and the file ends without a line end.
TEST(CollectKeyLinesTest, CollectsKeyLinesOfEverySectionOfTheName) {
  ScratchDir dir;
  WriteBytes(dir.File("s.ini"),
             "k=outside\r\n[Zanto]\r\n  A = 1 \r\n\r\nno equals\r\n  =blank key\r\n"
             "[Other]\r\nB=2\r\n[ZANTO]\r\nC=3");
  StringList lines{"stale"};
  EXPECT_EQ(CollectKeyLines(dir.File("s.ini"), "zanto", lines), 1);
  EXPECT_EQ(lines, (StringList{"  A = 1 ", "C=3"}));

  // The name asked for is not trimmed, so " zanto" matches no section. The list still holds two
  // lines from the call before, which shows that finding nothing empties it while the result stays
  // 1.
  EXPECT_EQ(CollectKeyLines(dir.File("s.ini"), " zanto", lines), 1);
  EXPECT_TRUE(lines.empty());

  lines = {"stale"};
  EXPECT_EQ(CollectKeyLines(dir.File("missing.ini"), "zanto", lines), 0);
  EXPECT_TRUE(lines.empty());
}

// ---- FileExists --------------------------------------------------------------

TEST(FileExistsTest, OnlyAReadableFileExists) {
  // Size plays no part: an empty file counts as present. A directory gives 0, so a caller cannot
  // use this check to find out whether a folder is there.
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
  // The stream stays open until the test ends, so the check runs while another handle is writing
  // to the file.
  std::ofstream writer(NativePath(dir.File("busy.txt")), std::ios::binary);
  writer << "partial";
  EXPECT_EQ(FileExists(dir.File("busy.txt")), 1);
}

#ifndef _WIN32

// The link is followed: it counts as present when its target can be read, and a dangling link
// gives 0 although a directory entry stands at that path. The Exists helper answers the other way
// for a dangling link.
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
  // An empty string in a field skips that set-up step or check, which is why the loop looks at the
  // first character. Entries lists the top level only, so a\b\c shows up as "a". For "a\b\" the
  // directories are made and the result is still 0, so 0 alone does not tell a caller that the
  // directory is missing.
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
    // WriteBytes makes missing parents itself, so writing a\b\keep.txt also sets up the existing
    // directory a\b for its case.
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
  // Seeding here makes the result depend on the time alone, not on earlier draws. The tests rely
  // on each request seeding again in the same way, so predicting names beforehand does not shift
  // what the request then draws.
  platform::SeedRandom(static_cast<unsigned>(seconds));
  Names names;
  for (int i = 0; i < count; ++i) names.push_back(testing::FiveDigits(platform::NextRandom()));
  return names;
}

// A time whose first 100 candidates are all different.
long long TimeWithDistinctCandidates() {
  // The loop has no upper limit and ends only at a suitable time. The set drops duplicates, so
  // equal sizes mean 100 different names. With a repeated name, occupying candidates[0] could
  // occupy candidates[2] as well, and filling all the candidates would leave fewer than 100 files.
  for (long long seconds = 1700000000;; ++seconds) {
    const Names names = CandidatesAt(seconds, 100);
    if (std::set<std::string>(names.begin(), names.end()).size() == names.size()) return seconds;
  }
}

// A clock that stands still, so that every request for a name draws the
// same candidates.
class StoppedClock : public platform::EnvWrapper {
 public:
  // Wraps the Env that is current at construction, so the clock has to be built before it is
  // installed itself. Only the time is overridden here.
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
  // The member order matters. The clock is built before scoped_ installs it, and destroyed after
  // scoped_ has put the platform's own Env back, so the installed Env never points at a dead
  // clock.
  StoppedClock clock_{TimeWithDistinctCandidates()};
  ScopedEnv scoped_{clock_};
};

// The directory is passed with a trailing backslash here and without one in other tests. Both
// forms must give a path directly inside the directory.
TEST_F(MakeUniqueFileNameTest, ReservesAFiveDigitNameInTheDirectory) {
  const std::string path = MakeUniqueFileName(dir_.path() + "\\");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(DirectoryOf(path), dir_.path());
  EXPECT_TRUE(IsFiveDigits(NameOf(path))) << path;
  EXPECT_EQ(ReadBytes(path), "");  // created, empty
}

// A directory blocks a name just as a file does, so with the first two candidates occupied the
// third is the first free one. The file that was in the way must keep its bytes.
TEST_F(MakeUniqueFileNameTest, FirstFreeCandidateDrawnFromTheTime) {
  const Names candidates = Candidates(3);
  WriteBytes(dir_.File(candidates[0]), "taken");
  fs::create_directory(NativePath(dir_.File(candidates[1])));
  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File(candidates[2]));
  EXPECT_EQ(ReadBytes(dir_.File(candidates[0])), "taken");
  EXPECT_EQ(ReadBytes(dir_.File(candidates[2])), "");
}

TEST_F(MakeUniqueFileNameTest, SmallNumbersKeepTheirLeadingZeros) {
  // Searches upward from 0 for a time whose first draw is 7, so that the expected name is known
  // before the request. The clock has to be moved there first, because the fixture stopped it at a
  // time chosen for distinct names.
  long long seconds = 0;
  while (CandidatesAt(seconds, 1)[0] != "00007") ++seconds;
  clock_.StopAt(seconds);
  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File("00007"));
}

// Under the stopped clock both requests draw the same candidates. The second gets another name
// only because the first left a file at its own; a name that was returned without being created
// would be handed out twice.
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
  // The bound i + 1 < size leaves the last name free: indices 0 to 98 are occupied and index 99 is
  // not. The first request takes that one, so the next finds all 100 taken and gives an empty text
  // without adding a file.
  for (std::size_t i = 0; i + 1 < candidates.size(); ++i) WriteBytes(dir_.File(candidates[i]), "taken");
  EXPECT_EQ(MakeUniqueFileName(dir_.path()), dir_.File(candidates[99]));  // the hundredth is still tried

  EXPECT_EQ(MakeUniqueFileName(dir_.path()), "");
  EXPECT_EQ(dir_.Entries().size(), 100u);
  EXPECT_EQ(MakeUniqueFileName(dir_.File("missing")), "");
}

TEST_F(MakeUniqueFileNameTest, EmptyDirectoryGivesTheDigitsAlone) {
  // The current directory belongs to the whole process, so it is put back before the checks and
  // before the scratch directory is removed. A relative name is expected, with no separator in
  // front of the digits.
  const fs::path saved = fs::current_path();
  fs::current_path(NativePath(dir_.path()));
  const std::string name = MakeUniqueFileName("");
  fs::current_path(saved);
  EXPECT_TRUE(IsFiveDigits(name)) << name;
  EXPECT_EQ(dir_.Entries(), Names{name});
}

#ifndef _WIN32

// The first candidate is a link to a file that does not exist. An open that followed it would
// create "victim", so the link has to count as taken and stay as it is. The file reserved instead
// is readable and writable by its owner alone.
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
  // Cutting off the five digits must leave TempDirectory() exactly, so that text carries its own
  // trailing separator.
  EXPECT_EQ(path.substr(0, path.size() - 5), TempDirectory());
  EXPECT_TRUE(IsFiveDigits(NameOf(path))) << path;
  EXPECT_TRUE(Exists(path));
  // This file lies outside any ScratchDir, so nothing else would remove it.
  testing::Remove(path);
}

// ---- AppendFile --------------------------------------------------------------

// The source's bytes arrive unchanged after the destination's old ones; a
// missing destination is created, with its directories.
TEST(AppendFileTest, CopiesBytesUnchangedAfterTheOldOnes) {
  // Here nullopt means that no destination exists before the call, which differs from an empty
  // one. The expected bytes are the old ones, or none, followed by the source. The nested target
  // also shows that a\b is created on the way.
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
  // A missing path and a directory both fail to open as a source. On the second pass x\y\target
  // exists already and must still be empty, while "old" is written afresh.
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

// Covers a directory standing at the destination and a plain file standing where its parent should
// be. Neither the blocking file nor the source may change.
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
  // Pass 0 runs without a fault and counts the platform calls; passes 1 to clean_calls then fail
  // one call each. With 12 calls the loop makes 13 passes. Each pass starts from fresh files, so
  // damage from one fault cannot reach the next.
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
    // A failed MakeDirectory still allows 1 because the scratch directory exists already, so the
    // copy can go on.
    EXPECT_EQ(result, kind.empty() || kind == "MakeDirectory" ? 1 : 0);
    const std::string after = ReadBytes(dir.File("to.bin"));
    EXPECT_EQ(after.substr(0, 3), "old");
    // The whole contents are compared only for 1. After a 0 part of the source may have arrived,
    // and just the old bytes in front are guaranteed.
    if (result == 1) {
      EXPECT_EQ(after, "old" + source);
    }
    EXPECT_EQ(ReadBytes(dir.File("from.bin")), source);
  }
  // Guards the loop itself: a count close to zero would mean that the copy hardly passed through
  // the Env and that few faults were tried.
  EXPECT_GE(clean_calls, 8);
}

#ifndef _WIN32

// /dev/full opens normally and fails writes for lack of space, so the 0 has to come from writing
// or closing rather than from opening.
TEST(AppendFileTest, FullDeviceYieldsZero) {
  ScratchDir dir;
  WriteBytes(dir.File("source"), "bytes");
  if (!Exists(platform::FromNativePath("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(AppendFile(dir.File("source"), platform::FromNativePath("/dev/full")), 0);
}

#endif  // _WIN32

}  // namespace
}  // namespace zevrin
