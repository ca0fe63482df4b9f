#include "merge/catalogue.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ScratchDir;
using testing::WriteBytes;

TEST(FilterCatalogue, ReadsIdsAndComponentNames) {
  ScratchDir dir;
  WriteBytes(dir.File("Zevrin.dat"),
             "  A1 ,  Alpha Import \r\n"
             "B2,Beta, with commas\n"
             "\n"
             "a1,lower-case id is another key\n"
             "C3,Gamma\n"
             "C3\n"  // a later line wins, also without a comma
             "   \n");
  FilterCatalogue catalogue;
  LoadFilterCatalogueFrom(dir.File("Zevrin.dat"), catalogue);
  EXPECT_EQ(catalogue, (FilterCatalogue{{"A1", "Alpha Import"},
                                        {"B2", "Beta, with commas"},
                                        {"a1", "lower-case id is another key"},
                                        {"C3", ""},
                                        {"", ""}}));
  EXPECT_EQ(LookupComponent(catalogue, "A1"), "Alpha Import");
  EXPECT_EQ(LookupComponent(catalogue, "Z9"), "");
}

TEST(FilterCatalogue, MissingFileLeavesItEmpty) {
  ScratchDir dir;
  FilterCatalogue catalogue;
  LoadFilterCatalogueFrom(dir.File("Zevrin.dat"), catalogue);
  EXPECT_TRUE(catalogue.empty());
}

TEST(SelectionList, KeepsDistinctFirstFieldsInOrder) {
  ScratchDir dir;
  WriteBytes(dir.File("sel.txt"),
             " Alpha Import Filters , yes\r\n"
             "no comma here\r\n"
             "\r\n"
             "ALPHA IMPORT FILTERS,again\r\n"
             ",empty first field\r\n"
             ",and again\r\n"
             "Gamma,1,2\r\n");
  StringList selection;
  LoadSelectionList(dir.File("sel.txt"), selection);
  EXPECT_EQ(selection, (StringList{"Alpha Import Filters", "", "Gamma"}));

  StringList none;
  LoadSelectionList(dir.File("missing.txt"), none);
  LoadSelectionList("", none);
  EXPECT_TRUE(none.empty());
}

TEST(SelectionList, SelectsNamesContainedInAnElementIgnoringCase) {
  const StringList selection{"Alpha Import Filters", "", "gamma"};
  const struct {
    const char* name;
    int selected;
  } cases[] = {
      {"Alpha Import", 1}, {"alpha import filters", 1}, {"GAMMA", 1},
      {"Alpha Import Filters Extra", 0}, {"Beta", 0}, {"", 0},
  };
  SelectionMatcher matcher(selection);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSelectedName(selection, c.name), c.selected);
    EXPECT_EQ(matcher.IsSelected(c.name), c.selected == 1);
  }
}

}  // namespace
}  // namespace zevrin
