#include "support/merge_reference.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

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
    WriteBytes(dir.File("out.ini"), "old content\r\n");
    EXPECT_EQ(CopySections(dir.File("s.ini"), dir.File("out.ini"), c.sections), 1);
    EXPECT_EQ(ReadBytes(dir.File("out.ini")), c.expected);
  }
}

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
    EXPECT_EQ(dir.Entries(), StringList{"t.ini"});
  }
}

TEST(RemoveSectionsTest, MissingFileIsNotCreated) {
  ScratchDir dir;
  EXPECT_EQ(RemoveSections(dir.File("missing.ini"), {"x"}), 0);
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(CollectKeyLinesTest, CollectsKeyLinesOfEverySectionOfTheName) {
  ScratchDir dir;
  WriteBytes(dir.File("s.ini"),
             "k=outside\r\n[Zanto]\r\n  A = 1 \r\n\r\nno equals\r\n  =blank key\r\n"
             "[Other]\r\nB=2\r\n[ZANTO]\r\nC=3");
  StringList lines{"stale"};
  EXPECT_EQ(CollectKeyLines(dir.File("s.ini"), "zanto", lines), 1);
  EXPECT_EQ(lines, (StringList{"  A = 1 ", "C=3"}));

  EXPECT_EQ(CollectKeyLines(dir.File("s.ini"), " zanto", lines), 1);
  EXPECT_TRUE(lines.empty());

  lines = {"stale"};
  EXPECT_EQ(CollectKeyLines(dir.File("missing.ini"), "zanto", lines), 0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zevrin
