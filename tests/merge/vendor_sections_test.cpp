#include "merge/vendor_sections.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zevrin
