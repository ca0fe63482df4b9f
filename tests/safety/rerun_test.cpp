// Running the merge again over its own result.
//
// A run that was killed after its last pass is finished when it is run
// again, because a second run over the first one's result changes nothing.
// That holds as long as the result reads back as the lines that were
// written.  The rows with a second result are inputs for which it does not:
// they pin what the first and the second run give, so that a change on
// either side is seen.
#include <gtest/gtest.h>

#include <optional>

#include "merge/merge_registrations.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

struct RerunCase {
  const char* name;
  int code_page;
  std::string source;
  std::optional<std::string> target;  // nullopt: none yet
  std::string first;                  // the target after one run
  std::optional<std::string> second;  // after two; nullopt: as after one
};

TEST(RerunTest, SecondRunChangesNothingUnlessTheResultReadsBackOtherwise) {
  const RerunCase cases[] = {
      {"vendor and foreign sections over an old target", 1252,
       "[Viewer]\r\nmode=new\r\n[ZANTO Import]\r\na=A1, alpha.flt\r\nb=B2, beta.flt\r\nc=Q7, no.flt\r\n",
       "; head\r\n[viewer]\r\nmode=old\r\n[Keep]\r\nk=1\r\n[ZANTO IMPORT]\r\nFilterNo1=B2, old.flt\r\n",
       "; head\r\n[Keep]\r\nk=1\r\n[Viewer]\r\nmode=new\r\n"
       "[ZANTO Import]\r\nFilterNo1=A1, alpha.flt\r\nFilterNo2=B2, beta.flt\r\n\r\n",
       std::nullopt},
      {"a missing target, a name heading two sections", 1252,
       "[ZANTO A]\r\nx=A1\r\n[zanto a]\r\ny=A1,again\r\n[B]\r\nb=1", std::nullopt,
       "[B]\r\nb=1\r\n[ZANTO A]\r\nFilterNo1=A1\r\nFilterNo2=A1,again\r\n\r\n"
       "[zanto a]\r\nFilterNo1=A1\r\nFilterNo2=A1,again\r\n\r\n",
       std::nullopt},
      {"marks on both files", 1252, "\xEF\xBB\xBF[B]\r\nb=new\r\n",
       "\xEF\xBB\xBF[B]\r\nb=old\r\n[C]\r\nc=1\r\n",
       "\xEF\xBB\xBF[C]\r\nc=1\r\n[B]\r\nb=new\r\n", std::nullopt},
      {"a double-byte name", 932, "[ZANTO \x81\x5B]\r\nk=A1\r\n", std::nullopt,
       "[ZANTO \x81\x5B]\r\nFilterNo1=A1\r\n\r\n", std::nullopt},
      // The name ends in a lead byte: in the rebuilt header the lead byte and
      // the closing bracket are one character, and the header no longer
      // names the section.  Every run adds one more.
      {"a vendor name ending in a lead byte", 949, "[zanto\xA3", std::nullopt,
       "[zanto\xA3]\r\n\r\n", "[zanto\xA3]\r\n\r\n[zanto\xA3]\r\n\r\n"},
      // "k[]=v[x]" is a key line, as its first brackets hold no name, but the
      // rebuilt entry "FilterNo1=v[x]" is the header of a section "x": it
      // stays behind when the vendor section is rebuilt again.
      {"a vendor entry whose rebuilt line is a header", 1252, "[ZANTO A]\r\nk[]=v[x]\r\n",
       std::nullopt, "[ZANTO A]\r\nFilterNo1=v[x]\r\n\r\n",
       "FilterNo1=v[x]\r\n\r\n[ZANTO A]\r\nFilterNo1=v[x]\r\n\r\n"},
      // The source's first line itself starts with the bytes of a mark (after
      // the source's own).  At the start of an empty target they become the
      // target's mark; the next run keeps that mark and copies the line
      // after it again.
      {"a source line starting with a mark, into an empty target", 1252,
       "\xEF\xBB\xBF\xEF\xBB\xBF[Viewer]\r\nmode=1\r\n", "",
       "\xEF\xBB\xBF[Viewer]\r\nmode=1\r\n",
       "\xEF\xBB\xBF\xEF\xBB\xBF[Viewer]\r\nmode=1\r\n"},
  };
  const FilterCatalogue catalogue{{"A1", "Alpha"}, {"v[x]", "Alpha"}};
  const StringList selection{"Alpha Filters"};
  for (const auto& c : cases) {
    testing::ScopedCodePage code_page(c.code_page);
    if (!code_page.selected()) continue;  // Windows keeps its own code page
    ScratchDir dir;
    WriteBytes(dir.File("source.ini"), c.source);
    if (c.target) WriteBytes(dir.File("target.ini"), *c.target);
    MergeRegistrations(dir.File("source.ini"), dir.File("target.ini"), catalogue, selection);
    EXPECT_EQ(ReadBytes(dir.File("target.ini")), c.first) << c.name << ", first run";
    MergeRegistrations(dir.File("source.ini"), dir.File("target.ini"), catalogue, selection);
    EXPECT_EQ(ReadBytes(dir.File("target.ini")), c.second.value_or(c.first)) << c.name << ", second run";
  }
}

}  // namespace
}  // namespace zevrin
