#include "merge/vendor_sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "text/text_hash.h"

namespace zevrin {
namespace {

// Each section finds exactly the ids added to it, whatever their number
// (none, one, a few, thousands, so that a section has from one bucket to
// many), however the ids of one section come in several runs between
// other sections' ids, and whether an id comes twice.
TEST(IdsBySectionTest, FindsExactlyEachSectionsIds) {
  struct Added {
    std::uint32_t section;
    std::string id;
  };
  std::vector<Added> added;
  // Section 0 has no ids; 1 one; 2 a few that agree in their first bytes
  // or are empty; 3 thousands, in three runs; 4 shares ids with 3.
  added.push_back({1, "FLT00001"});
  for (const char* id : {"", "F", "FLT0", "FLT00", "FLT000", "FLT00001", "FLT0000"}) added.push_back({2, id});
  for (int run = 0; run < 3; ++run) {
    for (int n = run; n < 6000; n += 3) added.push_back({3, "ZF" + std::to_string(n)});
    added.push_back({4, "ZF" + std::to_string(run)});
    added.push_back({2, "FLT0"});  // again, after other sections' ids
  }
  IdsBySection ids;
  std::map<std::uint32_t, std::set<std::string>> expected;
  for (const auto& [section, id] : added) {
    ASSERT_TRUE(ids.Add(section, id));
    expected[section].insert(id);
  }
  constexpr std::uint32_t kSections = 5;
  ids.Group(kSections);
  EXPECT_EQ(ids.size(), added.size());
  std::set<std::string> asked;
  for (const auto& [section, id] : added) asked.insert(id);
  for (const char* other : {"FLT000010", "ZF6000", "ZF-1", "zf1", "FLT00001 "}) asked.insert(other);
  for (std::uint32_t section = 0; section < kSections; ++section) {
    for (const auto& id : asked) {
      const std::size_t at = ids.Find(section, id, HashText(id));
      if (expected[section].count(id)) {
        ASSERT_NE(at, IdsBySection::kAbsent) << "section " << section << ", id " << id;
        EXPECT_EQ(ids.IdAt(at), id);
        EXPECT_EQ(ids.HashAt(at), HashText(id));
      } else {
        EXPECT_EQ(at, IdsBySection::kAbsent) << "section " << section << ", id " << id;
      }
    }
  }
}

// Grouping keeps each section's items in the order added, each item once,
// whatever the pattern of runs: one run each, several runs with sections
// of one run before, between and after them, and sections with no items.
TEST(ItemsBySectionTest, GroupsEachSectionsItemsInOrder) {
  const std::vector<std::vector<std::uint32_t>> cases = {
      {0, 1, 2, 3},
      {0, 0, 1, 1, 1, 3},
      {0, 1, 0},
      {2, 0, 1, 0, 3, 3, 1, 2},
      {3, 1, 1, 0, 1, 2, 2, 0, 3},
      {1, 0, 2, 0, 3},
  };
  constexpr std::uint32_t kSections = 5;  // section 4 never has items
  for (const auto& sections : cases) {
    ItemsBySection<int> items;
    std::vector<std::vector<int>> expected(kSections);
    int next = 0;
    for (std::uint32_t section : sections) {
      // Runs of different lengths, so that closing up moves items.
      for (int n = 0; n <= static_cast<int>(section); ++n) {
        items.Add(section, next);
        expected[section].push_back(next++);
      }
    }
    items.Group(kSections);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(next));
    std::vector<bool> seen(static_cast<std::size_t>(next), false);
    for (std::uint32_t section = 0; section < kSections; ++section) {
      const std::vector<int> got(items.begin(section), items.end(section));
      EXPECT_EQ(got, expected[section]) << "section " << section << " of case " << ::testing::PrintToString(sections);
      for (const int* at = items.begin(section); at != items.end(section); ++at) {
        EXPECT_EQ(items[items.IndexOf(at)], *at);
        seen[static_cast<std::size_t>(*at)] = true;
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  }
}

}  // namespace
}  // namespace zevrin
