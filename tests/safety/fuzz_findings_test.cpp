// Inputs the merge fuzzer found to go wrong, each with the result the
// merge's rules give.
#include <gtest/gtest.h>

#include <optional>

#include "merge/merge_registrations.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

struct FoundCase {
  const char* name;
  std::string source;
  std::optional<std::string> target;  // nullopt: none yet
  std::string merged;
};

// A line of the source that starts with the bytes of a UTF-16 mark is
// ordinary data of a text in the active code page.  When it heads the first
// foreign section and the target keeps nothing in front of it, the foreign
// pass's result starts with those bytes; the vendor pass must still rebuild
// the vendor sections on it, as for any other first line.
TEST(FuzzFindings, FirstLineThatLooksLikeAUtf16MarkDoesNotStopTheVendorPass) {
  const FoundCase cases[] = {
      {"big-endian bytes after the source's UTF-8 mark, empty target",
       "\xEF\xBB\xBF\xFE\xFF[m\n[zanto", "", "\xFE\xFF[m\r\n[zanto]\r\n\r\n"},
      {"little-endian bytes heading a later section, missing target",
       "[ZANTO x]\r\nk=A1\r\n\xFF\xFE[m]\r\nv=1\r\n", std::nullopt,
       "\xFF\xFE[m]\r\nv=1\r\n[ZANTO x]\r\nFilterNo1=A1\r\n\r\n"},
      {"the target's only section replaced",
       "[ZANTO x]\r\nk=A1\r\n\xFE\xFF[m]\r\nv=new\r\n", "[m]\r\nv=old\r\n",
       "\xFE\xFF[m]\r\nv=new\r\n[ZANTO x]\r\nFilterNo1=A1\r\n\r\n"},
  };
  const FilterCatalogue catalogue{{"A1", "Alpha"}};
  const StringList selection{"Alpha"};
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteBytes(dir.File("source.ini"), c.source);
    if (c.target) WriteBytes(dir.File("target.ini"), *c.target);
    MergeRegistrations(dir.File("source.ini"), dir.File("target.ini"), catalogue, selection);
    EXPECT_EQ(ReadBytes(dir.File("target.ini")), c.merged) << c.name;
  }
}

}  // namespace
}  // namespace zevrin
