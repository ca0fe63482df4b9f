#include "merge/merge_registrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/catalogue_support.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// One merge: the source and the target's bytes before, the target's after.
struct MergeCase {
  const char* what;
  std::string source;
  std::optional<std::string> target;  // nullopt: none yet
  std::string merged;
  const char* target_name = "target.ini";  // below the scratch directory
};

class MergeTest : public ::testing::Test {
 protected:
  void Merge() {
    MergeRegistrations(dir_.File("source.ini"), dir_.File("target.ini"), catalogue_, selection_);
  }
  std::string Target() { return ReadBytes(dir_.File("target.ini")); }

  // Runs each case in a scratch directory of its own, with catalogue_ and
  // selection_; nothing but the source and the target may be left.
  void ExpectMerges(const std::vector<MergeCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      const std::string target = testing::WriteRunFiles(dir, c.source, c.target, c.target_name);
      MergeRegistrations(dir.File("source.ini"), target, catalogue_, selection_);
      EXPECT_EQ(ReadBytes(target), c.merged);
      const std::string top = std::string(c.target_name).substr(0, std::string(c.target_name).find('\\'));
      StringList left{"source.ini", top};
      std::sort(left.begin(), left.end());
      EXPECT_EQ(dir.Entries(), left);
    }
  }

  ScratchDir dir_;
  FilterCatalogue catalogue_{{"A1", "Alpha Import"}, {"C3", "Gamma Export"}};
  StringList selection_{"Alpha Import Filters"};
};

// The target keeps its own lines without the sections that the source
// names, then gets the source's foreign sections, then each vendor section
// rebuilt: the entries whose ids the target knew or whose components are
// selected, numbered from 1; the same with a small catalogue and with one
// larger than the processor's cache.
TEST_F(MergeTest, KeepsTheTargetsSectionsThenForeignThenRebuiltVendorSections) {
  std::string eleven = "[ZANTO]\r\n";
  std::string eleven_merged = "[ZANTO]\r\n";
  for (int i = 1; i <= 11; ++i) {
    eleven += "k=A1," + std::to_string(i) + "\r\n";
    eleven_merged += "FilterNo" + std::to_string(i) + "=A1," + std::to_string(i) + "\r\n";
  }
  eleven_merged += "\r\n";
  const std::vector<MergeCase> cases = {
      {"the worked example",
       "[ZANTO Filters]\r\n"
       "One=A1, alpha.flt\r\n"
       "Two=B2, beta.flt\r\n"
       "Three=C3, gamma.flt\r\n",
       "[ZANTO Filters]\r\n"
       "FilterNo1=B2, beta-old.flt\r\n"
       "FilterNo2=Z9, zeta.flt\r\n",
       "[ZANTO Filters]\r\n"
       "FilterNo1=A1, alpha.flt\r\n"
       "FilterNo2=B2, beta.flt\r\n"
       "\r\n"},
      {"kept target sections, then foreign, then vendor sections",
       "ignored before any header\r\n"
       "[ Viewer ]\r\nmode=new\r\n"
       "[zanto import]\r\nk=C3,x\r\nk=A1 , y=z\r\nnot a key\r\n"
       "[Codecs]\r\nlist=a,b\r\n"
       "[ZANTO Empty]\r\n",
       "; manager header\n"
       "[viewer]\nmode=old\n"
       "[Keep Me]\nk=1\n"
       "[ZANTO IMPORT]\nAny=C3 , old\n"
       "[ZANTO Empty]\nFilterNo1=A1, was here\n"
       "[ZANTO Untouched]\nFilterNo1=Q7, stays\n",
       "; manager header\r\n"
       "[Keep Me]\r\nk=1\r\n"
       "[ZANTO Untouched]\r\nFilterNo1=Q7, stays\r\n"
       "[ Viewer ]\r\nmode=new\r\n"
       "[Codecs]\r\nlist=a,b\r\n"
       "[zanto import]\r\nFilterNo1=C3,x\r\nFilterNo2=A1 , y=z\r\n\r\n"
       "[ZANTO Empty]\r\n\r\n"},
      {"a name heading two source sections is rebuilt twice",
       "[ZANTO A]\r\nx=A1\r\n[zanto a]\r\ny=C3\r\nz=A1,again\r\n", std::nullopt,
       "[ZANTO A]\r\nFilterNo1=A1\r\nFilterNo2=A1,again\r\n\r\n"
       "[zanto a]\r\nFilterNo1=A1\r\nFilterNo2=A1,again\r\n\r\n"},
      {"numbers past nine are not padded", eleven, std::nullopt, eleven_merged},
      {"a missing target in a missing directory is created",
       "[Foreign]\r\nk=v\r\n[ZANTO]\r\na=A1\r\nb=B2\r\n", std::nullopt,
       "[Foreign]\r\nk=v\r\n[ZANTO]\r\nFilterNo1=A1\r\n\r\n", "new\\deeper\\target.ini"},
  };
  ExpectMerges(cases);
  testing::GrowPastTheCache(catalogue_);
  ExpectMerges(cases);
}

TEST_F(MergeTest, KnownIdsCompareExactlyAfterTrimming) {
  catalogue_.clear();
  ExpectMerges({
      {"ids before the first comma, trimmed, case kept",
       "[Zanto]\r\na= id1 ,x\r\nb=ID2,y\r\nc=whole value\r\n",
       "[ZANTO]\r\nweird key=id1\r\nFilterNo2=id2,y\r\nz=whole value\r\n",
       "[Zanto]\r\nFilterNo1=id1 ,x\r\nFilterNo2=whole value\r\n\r\n"},
  });
}

TEST_F(MergeTest, ByteOrderMarks) {
  const std::string utf16("\xFF\xFE[\0F\0]\0", 8);
  ExpectMerges({
      // The source's mark is never copied into the middle.
      {"the target's UTF-8 mark stays at its start when its first section is replaced",
       "\xEF\xBB\xBF[F]\r\nk=new\r\n", "\xEF\xBB\xBF[F]\r\nk=old\r\n[G]\r\n",
       "\xEF\xBB\xBF[G]\r\n[F]\r\nk=new\r\n"},
      {"a UTF-16 target is left as it is", "\xEF\xBB\xBF[F]\r\nk=new\r\n", utf16, utf16},
      {"a UTF-16 source leaves the target as it is", utf16, "[F]\nk=1\n", "[F]\nk=1\n"},
  });
}

// A line of the source that starts with the bytes of a UTF-16 mark is
// ordinary data of a text in the active code page.  When it heads the first
// foreign section and the target keeps nothing in front of it, the foreign
// pass's result starts with those bytes; the vendor pass must still rebuild
// the vendor sections on it, as for any other first line.
TEST_F(MergeTest, FirstLineThatLooksLikeAUtf16MarkDoesNotStopTheVendorPass) {
  catalogue_ = {{"A1", "Alpha"}};
  selection_ = {"Alpha"};
  ExpectMerges({
      {"big-endian bytes after the source's UTF-8 mark, empty target",
       "\xEF\xBB\xBF\xFE\xFF[m\n[zanto", "", "\xFE\xFF[m\r\n[zanto]\r\n\r\n"},
      {"little-endian bytes heading a later section, missing target",
       "[ZANTO x]\r\nk=A1\r\n\xFF\xFE[m]\r\nv=1\r\n", std::nullopt,
       "\xFF\xFE[m]\r\nv=1\r\n[ZANTO x]\r\nFilterNo1=A1\r\n\r\n"},
      {"the target's only section replaced",
       "[ZANTO x]\r\nk=A1\r\n\xFE\xFF[m]\r\nv=new\r\n", "[m]\r\nv=old\r\n",
       "\xFE\xFF[m]\r\nv=new\r\n[ZANTO x]\r\nFilterNo1=A1\r\n\r\n"},
  });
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

// A source of mostly vendor sections is read again as its vendor sections
// are written, its entries gathered and decided in batches; the same bytes
// from a source that cannot be read again, whose entries are held from its
// only read, give the same target.  The cases cross the batches (more ids
// to look up than one batch takes, a value longer than the buffer that
// gathers them) and mix names that head several sections, whose entries
// are held all the same, with names that head one.
TEST_F(MergeTest, SourceReadAgainGivesWhatASourceReadOnceGives) {
  const auto entries = [](const std::string& prefix, int count, int every) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      // Every `every`-th entry is one the catalogue selects; C3 it knows but
      // does not select; the target knows Z<i>; the rest it does not know.
      const std::string number = std::to_string(i);
      const std::string id = i % every == 0 ? std::string("A1")
                             : i % 7 == 0   ? std::string("C3")
                             : i % 5 == 0   ? std::string("Z").append(number)
                                            : prefix + number;
      lines.append("K").append(number).append("= ").append(id).append(" , f").append(number).append(".flt\r\n");
    }
    return lines;
  };
  const std::string target = "[F]\r\nold=1\r\n[ZANTO One]\r\nx=Z5\r\nx=Z10\r\n[ZANTO Two]\r\nx=Z15\r\n";
  const std::string long_value = std::string("K=A1, ").append(5u << 20, 'v').append("\r\n");
  // An id longer than an entry holds is compared by its bytes.
  catalogue_.Set("Unknown-long-id-1", "Alpha Import");
  const struct {
    const char* what;
    std::string source;
  } cases[] = {
      {"one section, more ids to ask than a batch takes", "[F]\r\nk=v\r\n[ZANTO One]\r\n" + entries("U", 3000, 11)},
      {"sections of one name each, and a name that heads two",
       "[ZANTO One]\r\n" + entries("U", 700, 3) + "[F]\r\nk=v\r\n[ZANTO Two]\r\n" + entries("V", 900, 13) +
           "[zanto one]\r\n" + entries("W", 40, 2) + "[ZANTO Three]\r\n" + entries("X", 600, 4)},
      {"a value longer than the buffer that gathers the values, after ids longer than an entry holds",
       "[ZANTO One]\r\n" + entries("Unknown-long-id-", 9, 3) + long_value + entries("V", 600, 3) +
           "[ZANTO Two]\r\n" + long_value},
      {"sections whose entries are all dropped, and empty ones",
       "\xEF\xBB\xBF[ZANTO One]\r\n" + entries("U", 900, 100000) + "[ZANTO Empty]\r\nnot a key line\r\n" +
           "[ZANTO Two]\r\nK=\r\n=A1\r\n" + entries("V", 2, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir_.File("source.ini"), c.source);
    WriteBytes(dir_.File("target.ini"), target);
    Merge();
    const std::string read_again = Target();
    EXPECT_NE(read_again, target);
    WriteBytes(dir_.File("target.ini"), target);
    testing::FaultEnv faults(platform::CurrentEnv());
    {
      testing::ScopedEnv scoped(faults);
      faults.ArmOn("Rewind", "source.ini", 1);  // as for a pipe
      Merge();
    }
    EXPECT_NE(faults.first_fault(), "") << "the source was read again all the same";
    EXPECT_EQ(read_again, Target());
  }
}

// Whatever step of the run fails, the target holds its bytes from before
// the run: there is no state between two passes.
TEST_F(MergeTest, FailedRunLeavesTheTargetAsItWas) {
  const std::string before = "[ZANTO]\nold=Z9\n[F]\nk=old\n";
  // A source of mostly vendor sections is read a third time, as they are
  // written.
  const std::string mostly_vendor = "[F]\r\nk=new\r\n[ZANTO]\r\na=A1\r\nb=B2, " + std::string(40, 'x') + "\r\n";
  const struct {
    std::string source;
    std::vector<testing::NamedFault> faults;
  } sources[] = {
      {"[F]\r\nk=new\r\n[ZANTO]\r\na=A1\r\n",
       {
           {"the source cannot be read a second time", "Rewind", "source.ini", 2},
           {"the source fails on its second read", "Read", "source.ini", 3},
           {"the target cannot be read", "OpenCurrent", "target.ini", 1},
           {"the target fails half way", "Read", "target.ini", 1},
           {"the lock is not obtained", "BeginReplacement", "target.ini", 1},
           {"the new version cannot be written", "Write", "work", 1},
           {"its properties cannot be kept", "KeepProperties", "target.ini", 1},
           {"it cannot be synced", "Sync", "work", 1},
           {"it cannot be put in place", "PutInPlace", "target.ini", 1},
       }},
      {mostly_vendor,
       {
           {"the source cannot be read a third time", "Rewind", "source.ini", 3},
           {"the source fails on its third read", "Read", "source.ini", 5},
       }},
  };
  for (const auto& source : sources) {
    for (const auto& c : source.faults) {
      SCOPED_TRACE(c.name);
      WriteBytes(dir_.File("source.ini"), source.source);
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
}

}  // namespace
}  // namespace zevrin
