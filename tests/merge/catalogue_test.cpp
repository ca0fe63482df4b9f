#include "merge/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteBytes;

TEST(FilterCatalogueTest, ReadsIdsAndComponentNames) {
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

TEST(FilterCatalogueTest, MissingFileLeavesItEmpty) {
  ScratchDir dir;
  FilterCatalogue catalogue;
  EXPECT_TRUE(LoadFilterCatalogueFrom(dir.File("Zevrin.dat"), catalogue));
  EXPECT_TRUE(catalogue.empty());
}

// Every file opens, but reading fails.
class UnreadableEnv : public platform::EnvWrapper {
 public:
  UnreadableEnv() : EnvWrapper(platform::CurrentEnv()) {}
  platform::Opened Open(const std::string&, platform::OpenMode) override {
    struct Broken : platform::File {
      long Read(char*, std::size_t) override { return -1; }
      bool Write(const char*, std::size_t) override { return false; }
      bool Flush() override { return false; }
      bool Sync() override { return false; }
      bool Close() override { return true; }
      bool Rewind() override { return false; }
    };
    platform::Opened opened;
    opened.file = std::make_unique<Broken>();
    opened.status = platform::Status::kOk;
    return opened;
  }
};

// A file that is there but cannot be read is not a missing file.
TEST(LoadersTest, ReportAnInputThatExistsButDoesNotOpen) {
  ScratchDir dir;
  std::filesystem::create_directory(testing::NativePath(dir.File("Zevrin.dat")));
  FilterCatalogue catalogue;
  StringList selection;
  EXPECT_FALSE(LoadFilterCatalogueFrom(dir.File("Zevrin.dat"), catalogue));
  EXPECT_FALSE(LoadSelectionList(dir.File("Zevrin.dat"), selection));
#ifndef _WIN32
  EXPECT_FALSE(LoadSelectionList("\\dev\\null", selection)) << "a device";
#endif
  EXPECT_TRUE(LoadSelectionList(dir.File("none\\sel.txt"), selection)) << "missing";
}

TEST(LoadersTest, ReportAReadErrorAfterTheFileOpened) {
  UnreadableEnv env;
  ScopedEnv scoped(env);
  FilterCatalogue catalogue;
  StringList selection;
  EXPECT_FALSE(LoadFilterCatalogueFrom("Zevrin.dat", catalogue));
  EXPECT_FALSE(LoadSelectionList("selection.txt", selection));
}

// The system cannot tell where the program lies: the platform finds no
// file beside it.
class NoProgramPathEnv : public platform::EnvWrapper {
 public:
  NoProgramPathEnv() : EnvWrapper(platform::CurrentEnv()) {}
  std::string ProgramPath() override { return ""; }
  platform::Opened OpenBesideProgram(const std::string&) override {
    platform::Opened none;
    none.status = platform::Status::kMissing;
    return none;
  }
};

TEST(FilterCatalogueTest, IsNeverTakenFromTheCurrentDirectory) {
  ScratchDir dir;
  WriteBytes(dir.File("Zevrin.dat"), "A1,planted\r\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(testing::NativePath(dir.path()));
  FilterCatalogue catalogue;
  {
    NoProgramPathEnv env;
    ScopedEnv scoped(env);
    EXPECT_TRUE(LoadFilterCatalogue(catalogue));
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(catalogue.empty());
}

TEST(SelectionListTest, KeepsDistinctFirstFieldsInOrder) {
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

TEST(SelectionListTest, SelectsNamesContainedInAnElementIgnoringCase) {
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

TEST(SelectionListTest, UnderADoubleByteCodePageMatchesOnlyWhereACharacterBegins) {
  testing::ScopedCodePage code_page(932);
  if (!code_page.selected()) GTEST_SKIP() << "code page 932 is not available here";
  // 0x81 0x41 is one character of code page 932; "A" after it is its trail
  // byte, not a letter.
  const StringList selection{"\x81\x41" "BC", "x\x82\xA0"};
  const struct {
    const char* name;
    int selected;
  } cases[] = {
      {"\x81\x41", 1},      // the first character
      {"BC", 1},             // after it
      {"\x81\x41" "B", 1},   // across it
      {"AB", 0},             // its trail byte and the next: no character begins at "A"
      {"A", 0},
      {"\x81", 1},           // a lone lead byte matches where its character begins
      {"\x82\xA0", 1},
      {"\xA0", 0},           // a trail byte alone
      {"x\x82", 1},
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
