#include "merge/merge_registrations.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

class MergeTest : public ::testing::Test {
 protected:
  void Merge() {
    MergeRegistrations(dir_.File("source.ini"), dir_.File("target.ini"), catalogue_, selection_);
  }
  std::string Target() { return ReadBytes(dir_.File("target.ini")); }

  ScratchDir dir_;
  FilterCatalogue catalogue_{{"A1", "Alpha Import"}, {"C3", "Gamma Export"}};
  StringList selection_{"Alpha Import Filters"};
};

TEST_F(MergeTest, WorkedExample) {
  WriteBytes(dir_.File("source.ini"),
             "[ZANTO Filters]\r\n"
             "One=A1, alpha.flt\r\n"
             "Two=B2, beta.flt\r\n"
             "Three=C3, gamma.flt\r\n");
  WriteBytes(dir_.File("target.ini"),
             "[ZANTO Filters]\r\n"
             "FilterNo1=B2, beta-old.flt\r\n"
             "FilterNo2=Z9, zeta.flt\r\n");
  Merge();
  EXPECT_EQ(Target(),
            "[ZANTO Filters]\r\n"
            "FilterNo1=A1, alpha.flt\r\n"
            "FilterNo2=B2, beta.flt\r\n"
            "\r\n");
  EXPECT_EQ(dir_.Entries(), (StringList{"source.ini", "target.ini"}));
}

TEST_F(MergeTest, OrdersKeptTargetThenForeignThenVendorSections) {
  WriteBytes(dir_.File("source.ini"),
             "ignored before any header\r\n"
             "[ Viewer ]\r\nmode=new\r\n"
             "[zanto import]\r\nk=C3,x\r\nk=A1 , y=z\r\nnot a key\r\n"
             "[Codecs]\r\nlist=a,b\r\n"
             "[ZANTO Empty]\r\n");
  WriteBytes(dir_.File("target.ini"),
             "; manager header\n"
             "[viewer]\nmode=old\n"
             "[Keep Me]\nk=1\n"
             "[ZANTO IMPORT]\nAny=C3 , old\n"
             "[ZANTO Empty]\nFilterNo1=A1, was here\n"
             "[ZANTO Untouched]\nFilterNo1=Q7, stays\n");
  Merge();
  EXPECT_EQ(Target(),
            "; manager header\r\n"
            "[Keep Me]\r\nk=1\r\n"
            "[ZANTO Untouched]\r\nFilterNo1=Q7, stays\r\n"
            "[ Viewer ]\r\nmode=new\r\n"
            "[Codecs]\r\nlist=a,b\r\n"
            "[zanto import]\r\nFilterNo1=C3,x\r\nFilterNo2=A1 , y=z\r\n\r\n"
            "[ZANTO Empty]\r\n\r\n");
}

TEST_F(MergeTest, KnownIdsCompareExactlyAfterTrimming) {
  catalogue_.clear();
  WriteBytes(dir_.File("source.ini"), "[Zanto]\r\na= id1 ,x\r\nb=ID2,y\r\nc=whole value\r\n");
  WriteBytes(dir_.File("target.ini"), "[ZANTO]\r\nweird key=id1\r\nFilterNo2=id2,y\r\nz=whole value\r\n");
  Merge();
  EXPECT_EQ(Target(), "[Zanto]\r\nFilterNo1=id1 ,x\r\nFilterNo2=whole value\r\n\r\n");
}

TEST_F(MergeTest, NameHeadingTwoSourceSectionsIsRebuiltTwice) {
  WriteBytes(dir_.File("source.ini"), "[ZANTO A]\r\nx=A1\r\n[zanto a]\r\ny=C3\r\nz=A1,again\r\n");
  Merge();
  EXPECT_EQ(Target(),
            "[ZANTO A]\r\nFilterNo1=A1\r\nFilterNo2=A1,again\r\n\r\n"
            "[zanto a]\r\nFilterNo1=A1\r\nFilterNo2=A1,again\r\n\r\n");
}

TEST_F(MergeTest, NumbersPastNineAreNotPadded) {
  std::string source = "[ZANTO]\r\n";
  std::string expected = "[ZANTO]\r\n";
  for (int i = 1; i <= 11; ++i) {
    source += "k=A1," + std::to_string(i) + "\r\n";
    expected += "FilterNo" + std::to_string(i) + "=A1," + std::to_string(i) + "\r\n";
  }
  WriteBytes(dir_.File("source.ini"), source);
  Merge();
  EXPECT_EQ(Target(), expected + "\r\n");
}

TEST_F(MergeTest, MissingTargetInMissingDirectoryIsCreated) {
  WriteBytes(dir_.File("source.ini"), "[Foreign]\r\nk=v\r\n[ZANTO]\r\na=A1\r\nb=B2\r\n");
  const std::string target = dir_.File("new\\deeper\\target.ini");
  MergeRegistrations(dir_.File("source.ini"), target, catalogue_, selection_);
  EXPECT_EQ(ReadBytes(target), "[Foreign]\r\nk=v\r\n[ZANTO]\r\nFilterNo1=A1\r\n\r\n");
}

TEST_F(MergeTest, IsIdempotent) {
  WriteBytes(dir_.File("source.ini"), "[F]\r\nk=v\r\n[ZANTO]\r\na=A1\r\nb=C3\r\n");
  WriteBytes(dir_.File("target.ini"), "top\n[ZANTO]\nx=C3\n[F]\nold=1\n");
  Merge();
  const std::string once = Target();
  selection_.clear();  // the second run keeps entries through their known ids alone
  Merge();
  EXPECT_EQ(Target(), once);
}

TEST_F(MergeTest, ByteOrderMarks) {
  // The target's UTF-8 mark stays at its start even when its first section
  // is replaced; the source's is never copied into the middle.
  WriteBytes(dir_.File("source.ini"), "\xEF\xBB\xBF[F]\r\nk=new\r\n");
  WriteBytes(dir_.File("target.ini"), "\xEF\xBB\xBF[F]\r\nk=old\r\n[G]\r\n");
  Merge();
  EXPECT_EQ(Target(), "\xEF\xBB\xBF[G]\r\n[F]\r\nk=new\r\n");

  // UTF-16 on either side: the target is left as it is.
  const std::string utf16("\xFF\xFE[\0F\0]\0", 8);
  WriteBytes(dir_.File("target.ini"), utf16);
  Merge();
  EXPECT_EQ(Target(), utf16);
  WriteBytes(dir_.File("source.ini"), utf16);
  WriteBytes(dir_.File("target.ini"), "[F]\nk=1\n");
  Merge();
  EXPECT_EQ(Target(), "[F]\nk=1\n");
}

// Whatever step of the run fails, the target holds its bytes from before
// the run: there is no state between two passes.
TEST_F(MergeTest, FailedRunLeavesTheTargetAsItWas) {
  WriteBytes(dir_.File("source.ini"), "[F]\r\nk=new\r\n[ZANTO]\r\na=A1\r\n");
  const std::string before = "[ZANTO]\nold=Z9\n[F]\nk=old\n";
  const struct {
    const char* name;
    const char* kind;
    const char* path_part;
    int occurrence;
  } cases[] = {
      {"the source cannot be read a second time", "Rewind", "source.ini", 2},
      {"the source fails on its second read", "Read", "source.ini", 3},
      {"the target cannot be read", "OpenCurrent", "target.ini", 1},
      {"the target fails half way", "Read", "target.ini", 1},
      {"the lock is not obtained", "BeginReplacement", "target.ini", 1},
      {"the new version cannot be written", "Write", "work", 1},
      {"its properties cannot be kept", "KeepProperties", "target.ini", 1},
      {"it cannot be synced", "Sync", "work", 1},
      {"it cannot be put in place", "PutInPlace", "target.ini", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir_.File("target.ini"), before);
    testing::FaultEnv faults(platform::CurrentEnv());
    {
      testing::ScopedEnv scoped(faults);
      faults.ArmOn(c.kind, c.path_part, c.occurrence);
      Merge();
    }
    EXPECT_NE(faults.first_fault(), "") << "the fault never fired";
    EXPECT_EQ(Target(), before);
    EXPECT_EQ(dir_.Entries(), (StringList{"source.ini", "target.ini"}));
  }
}

}  // namespace
}  // namespace zevrin
