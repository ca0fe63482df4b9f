#include "merge/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/platform.h"
#include "support/merge_reference.h"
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

// Ids are held inside their entry up to a length and in a buffer beyond
// it (and where their last byte is a zero): ids that agree in their first
// bytes and differ in length or later bytes, on both sides of that length,
// with and without a zero byte at their end, are distinct keys.
std::string Component(std::size_t i) { return std::to_string(i).append(" C"); }

TEST(FilterCatalogueTest, TellsApartIdsThatShareTheirFirstBytes) {
  const std::string_view ids[] = {
      "",
      "F",
      std::string_view("F\0", 2),
      "FLT0123",
      std::string_view("FLT0123\0", 8),
      "FLT01234",
      "FLT012345",
      "FLT01234567",
      std::string_view("FLT01234567\0", 12),
      "FLT01234567Z",
      std::string_view("FLT01234567Z\0", 13),
      "FLT01234567ZY",
      "FLT0123456789AB",
      "FLT0123456789ABC",
      "FLT0123456789ABD",
      std::string_view("FLT0123456789AB\0", 16),
      "FLT0123456789ABCD",
      "FLT0123456789ABCE",
      "FLT0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "FLT0123456789ABCDEFGHIJKLMNOPQRSTUVWXYz",
      // Short ids of each length that differ in one inner byte.
      "FL",
      "FM",
      "FLT",
      "FMT",
      "FLT0",
      "FLU0",
      "FLT01",
      "FLU01",
      "FLT012",
      "FLT112",
      "FLT1123",
      "FLT0123456",
      "FLT0123457",
  };
  FilterCatalogue catalogue;
  for (std::size_t i = 0; i < std::size(ids); ++i) catalogue.Set(ids[i], Component(i));
  // A later Set of the same id wins, and adds no entry.
  catalogue.Set(ids[16], "again");
  EXPECT_EQ(catalogue.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_EQ(LookupComponent(catalogue, ids[i]), i == 16 ? "again" : Component(i)) << i;
  }
  std::size_t next = 0;
  catalogue.ForEach([&](std::string_view id, const std::string&) { EXPECT_EQ(id, ids[next++]); });
  EXPECT_EQ(next, std::size(ids));  // Set keeps the order the ids were set in
  for (std::string_view absent : {"FLT0123456789ABCDEFGHIJKLMNOPQRSTUVWXY", "FLT0123456789ABCDE", "FLT012345678",
                                  "FLT0123456789A"}) {
    EXPECT_EQ(LookupComponent(catalogue, absent), "") << absent;
  }

  // Loaded from a file, each id twice (the second line wins): the same
  // catalogue, each id once.
  ScratchDir dir;
  std::string text;
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(ids); ++i) {
      if (ids[i].find('\0') != std::string_view::npos) continue;
      text += std::string(ids[i]) + "," + (round == 0 ? std::string("first") : Component(i)) + "\r\n";
    }
  }
  WriteBytes(dir.File("Zevrin.dat"), text);
  FilterCatalogue loaded;
  ASSERT_TRUE(LoadFilterCatalogueFrom(dir.File("Zevrin.dat"), loaded));
  std::vector<std::string> order;
  loaded.ForEach([&](std::string_view id, const std::string& component) {
    order.emplace_back(id);
    EXPECT_EQ(component, LookupComponent(catalogue, id) == "again" ? Component(16) : LookupComponent(catalogue, id)) << id;
  });
  std::vector<std::string> wanted;
  for (std::string_view id : ids) {
    if (id.find('\0') == std::string_view::npos) wanted.emplace_back(id);
  }
  std::sort(order.begin(), order.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(order, wanted);
}

// A catalogue whose table is far larger than the processor's cache is
// placed and asked piece by piece: ids of 5 to 20 bytes, the long ones first
// met after many short ones, each added twice (the later component wins),
// placed in a table that the cache holds, then more ids and new components
// for old ones placed on top, which outgrow it.  Every id is found with
// its last component, one at a time and in a batch, and ids that are not
// there are not.
TEST(FilterCatalogueTest, ALargeCatalogueIsPlacedAndAskedInPieces) {
  constexpr std::size_t kFirst = 100000, kMore = 60000, kRenamed = 1000;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kFirst + kMore; ++i) {
    std::string id(1, 'F');
    id += std::to_string(i * 7919 % 1000003);
    if (i >= kFirst / 2 && i % 3 == 0) id += "-long-part";
    ids.push_back(std::move(id));
  }
  const auto last_component = [&](std::size_t i) { return i < kRenamed ? std::string("later") : Component(i % 300); };
  FilterCatalogue catalogue;
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kFirst; ++i) catalogue.Append(ids[i], round == 0 ? "first" : Component(i % 300));
  }
  catalogue.Seal();
  for (std::size_t i = kFirst; i < kFirst + kMore; ++i) catalogue.Append(ids[i], Component(i % 300));
  for (std::size_t i = 0; i < kRenamed; ++i) catalogue.Append(ids[i], "later");
  catalogue.Seal();
  ASSERT_EQ(catalogue.size(), kFirst + kMore);
  std::vector<std::string> absent;
  for (std::size_t i = 0; i < ids.size(); i += 7) absent.push_back(ids[i] + "x");
  std::vector<FilterCatalogue::Ask> asks;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(LookupComponent(catalogue, ids[i]), last_component(i)) << ids[i];
    asks.emplace_back(ids[i], HashText(ids[i]), static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = 0; i < absent.size(); ++i) {
    asks.emplace_back(absent[i], HashText(absent[i]), static_cast<std::uint32_t>(ids.size() + i));
  }
  std::vector<std::uint32_t> found;
  catalogue.FindAll(asks, found);
  ASSERT_EQ(found.size(), ids.size() + absent.size());
  for (std::size_t k = 0; k < asks.size(); ++k) {
    const std::size_t i = asks[k].index;
    if (i >= ids.size()) {
      EXPECT_EQ(found[k], FilterCatalogue::kNone) << absent[i - ids.size()];
    } else {
      ASSERT_NE(found[k], FilterCatalogue::kNone) << ids[i];
      EXPECT_EQ(catalogue.ComponentName(catalogue.ComponentOf(found[k])), last_component(i)) << ids[i];
    }
  }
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
