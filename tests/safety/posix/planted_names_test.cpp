// Files and links that someone else put at the temporary names.
//
// The target's directory and the temporary directory (TMPDIR) are filled
// with regular files, hard links, symbolic links to a victim file outside,
// dangling links to a path outside, directories and a FIFO, all at
// five-digit names.  The run must never write through any of them, must
// still finish through a free name, and with every name taken must change
// nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "merge/merge_registrations.h"
#include "platform/platform.h"
#include "support/merge_reference.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using testing::EntriesOf;
using testing::FiveDigits;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScratchIn;
using testing::ScratchDir;
using testing::WriteBytes;

const std::string kSource =
    "[Filters]\r\nVersion=2\r\n"
    "[ZANTO Import]\r\nKey1=A1, alpha.flt\r\nKey2=B2, beta.flt\r\n";
const std::string kTarget =
    "[Filters]\r\nVersion=1\r\n"
    "[ZANTO Import]\r\nFilterNo1=B2, beta-old.flt\r\n[Other]\r\nkeep=1\r\n";
const std::string kVictim = "the victim's own bytes\n";

// What stands at a path: its kind and, for a file, its identity, size and
// modification time (any write changes them); for a link, where it points.
std::string Describe(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  if (S_ISLNK(info.st_mode)) {
    char to[4096];
    ssize_t length = ::readlink(path.c_str(), to, sizeof to);
    return "link to " + std::string(to, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  if (S_ISDIR(info.st_mode)) return "directory";
  if (S_ISFIFO(info.st_mode)) return "fifo";
  return "file " + std::to_string(info.st_ino) + " size " + std::to_string(info.st_size) + " @" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
         " links " + std::to_string(info.st_nlink);
}

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& name : EntriesOf(platform::FromNativePath(dir.string()))) {
    entries[name] = Describe((dir / name).string());
  }
  return entries;
}

class PlantedNamesTest : public ::testing::Test {
 protected:
  // Tens of thousands of names are made and removed in the scratch
  // directory, so it is on tmpfs when the machine has one.
  PlantedNamesTest()
      : scratch_(ScratchIn::kMemory), out_(NativePath(scratch_.File("out"))),
        temp_(NativePath(scratch_.File("temp"))), outside_(NativePath(scratch_.File("outside"))) {
    fs::create_directories(out_);
    fs::create_directories(temp_);
    fs::create_directories(outside_);
    WriteBytes(Core(outside_ / "victim.ini"), kVictim);
    WriteBytes(Core(out_ / "filters.ini"), kTarget);
    WriteBytes(Source(), kSource);
  }

  static std::string Core(const fs::path& native) { return platform::FromNativePath(native.string()); }
  std::string Source() const { return scratch_.File("source.ini"); }

  // Every kind of thing someone could put at a temporary name, by turns.
  void Plant(const fs::path& dir, int n) {
    const std::string at = (dir / FiveDigits(n)).string();
    const std::string victim = (outside_ / "victim.ini").string();
    int made = 0;
    switch (n % 6) {
      case 0: made = ::symlink(victim.c_str(), at.c_str()); break;
      case 1: made = ::symlink((outside_ / ("absent-" + FiveDigits(n))).c_str(), at.c_str()); break;
      case 2: {
        int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        made = fd >= 0 && ::write(fd, "planted\n", 8) == 8 ? ::close(fd) : -1;
        break;
      }
      case 3: made = ::link(victim.c_str(), at.c_str()); break;
      case 4: made = ::symlink(outside_.c_str(), at.c_str()); break;
      case 5: made = n % 12 == 5 ? ::mkfifo(at.c_str(), 0666) : ::mkdir(at.c_str(), 0755); break;
    }
    ASSERT_EQ(made, 0) << at;
  }

  void Plant(const std::set<int>& names) {
    for (int n : names) {
      Plant(out_, n);
      Plant(temp_, n);
    }
  }

  void Merge() {
    testing::ScopedVariable tmpdir("TMPDIR");
    tmpdir.Set(temp_.string());
    MergeRegistrations(Source(), Core(out_ / "filters.ini"), {}, {});
  }

  // What a run on a clean directory gives.
  std::string CleanResult() {
    ScratchDir clean;
    WriteBytes(clean.File("filters.ini"), kTarget);
    MergeRegistrations(Source(), clean.File("filters.ini"), {}, {});
    return ReadBytes(clean.File("filters.ini"));
  }

  ScratchDir scratch_;
  fs::path out_, temp_, outside_;
};

// The names MakeUniqueFileName tries in the coming minute (the generator is
// seeded with the time in seconds and draws 100 candidates), all but the
// last of each second's: every reservation has to pass over 99 planted
// names before it finds a free one.
std::set<int> CandidatesOfTheComingMinuteButTheLast() {
  std::set<int> taken, free;
  const long long now = ::time(nullptr);
  for (long long second = now - 2; second <= now + 60; ++second) {
    platform::SeedRandom(static_cast<unsigned>(second));
    for (int i = 0; i < 100; ++i) (i < 99 ? taken : free).insert(platform::NextRandom());
  }
  for (int n : free) taken.erase(n);
  return taken;
}

std::set<int> EveryName() {
  std::set<int> all;
  for (int n = 0; n <= 32767; ++n) all.insert(n);
  return all;
}

TEST_F(PlantedNamesTest, RunFinishesThroughAFreeNameAndWritesThroughNothingPlanted) {
  const std::string expected = CleanResult();
  ASSERT_NE(expected, kTarget);
  Plant(CandidatesOfTheComingMinuteButTheLast());
  auto out_before = Snapshot(out_);
  const auto temp_before = Snapshot(temp_);
  const auto outside_before = Snapshot(outside_);

  Merge();

  EXPECT_EQ(ReadBytes(Core(out_ / "filters.ini")), expected);
  EXPECT_EQ(Snapshot(outside_), outside_before) << "something outside was written or created";
  EXPECT_EQ(Snapshot(temp_), temp_before);
  auto out_after = Snapshot(out_);
  out_before.erase("filters.ini");
  out_after.erase("filters.ini");
  EXPECT_EQ(out_after, out_before) << "a planted name changed, or a temporary file stayed";
}

TEST_F(PlantedNamesTest, WithEveryNameTakenTheRunChangesNothing) {
  Plant(EveryName());
  const auto out_before = Snapshot(out_);
  const auto temp_before = Snapshot(temp_);
  const auto outside_before = Snapshot(outside_);

  Merge();

  EXPECT_EQ(ReadBytes(Core(out_ / "filters.ini")), kTarget);
  EXPECT_EQ(Snapshot(out_), out_before);
  EXPECT_EQ(Snapshot(temp_), temp_before);
  EXPECT_EQ(Snapshot(outside_), outside_before);
}

}  // namespace
}  // namespace zevrin

