// File operations: the buffered writer, the names reserved beside a file,
// and the crash-safe rewrite.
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
using testing::LargeBytes;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

using Names = std::vector<std::string>;

// What ReadBytes gives for a file that is not there.
const std::string kMissing = "<missing>";

// The name after the last backslash.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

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

// What the writer hands its file between Tee(&also) and Tee(nullptr) goes to
// `also` too, small writes and large alike; what comes before and after
// does not.
TEST(BufferedWriterTest, TeeGetsExactlyTheBytesBetween) {
  MemoryFile file;
  MemoryFile also;
  BufferedWriter writer(file);
  writer.Write("before ");
  writer.Tee(&also);
  std::string teed;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "teed " + std::to_string(i) + "\r\n";
    writer.Write(line);
    teed += line;
  }
  const std::string big = LargeBytes(BufferedWriter::kCapacity + 10);
  writer.Write(big);
  writer.Write("end");
  teed += big + "end";
  writer.Tee(nullptr);
  writer.Write(" after");
  EXPECT_TRUE(writer.Flush());
  EXPECT_EQ(also.bytes, teed);
  EXPECT_EQ(file.bytes, "before " + teed + " after");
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
       "[New]\r\n" + LargeBytes(150000) + testing::kAwkwardBytes, true, 1,
       "[New]\r\n" + LargeBytes(150000) + testing::kAwkwardBytes, {"target.ini"}},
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
      testing::ScopedEnv scoped(faults);
      faults.Arm(n, mode);
      const int result = RewriteFile(dir.File("target.ini"), Produce(fresh));
      if (n == 0) clean_calls = faults.calls();
      SCOPED_TRACE(std::string(mode == testing::FaultMode::kOnce ? "call " : "every call from ") +
                   std::to_string(n) + " failed: " + faults.first_fault());

      if (must_fail.count(testing::FaultKind(faults))) {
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

}  // namespace
}  // namespace zevrin
