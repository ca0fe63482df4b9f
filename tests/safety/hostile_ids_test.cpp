// Ids and names made ahead of a run to land in the same table slots.
//
// The C++ library's unkeyed string hash on 64-bit Linux (MurmurHash64A)
// can be run backwards: for 16-byte texts, any first 8 bytes and any wanted
// hash give the last 8.  The generator below makes 100,000 ids whose
// unkeyed hashes share their low 16 bits, which a table indexed by
// `hash & mask` sends to a handful of home slots, and the same number of
// ordinary ids of the same shape (random low bits).  The tables hash with
// HashText, keyed per process: the crafted ids must spread as the ordinary
// ones do.  Spread is read as each table's displacement (the slots passed
// over before each entry's own), which is what every lookup pays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ini/section_ops.h"
#include "merge/catalogue.h"
#include "merge/vendor_sections.h"
#include "platform/platform.h"
#include "text/text_hash.h"
#include "text/text_ops.h"

namespace zevrin {
namespace {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

std::uint64_t ShiftMix(std::uint64_t v) { return v ^ (v >> 47); }

std::uint64_t Inverse(std::uint64_t odd) {
  std::uint64_t inverse = odd;  // Newton's steps double the correct bits
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

std::uint64_t Load(const char* at) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(at[i]);
  return word;
}

// The 8 bytes after `prefix` (8 bytes) that give the 16-byte text the
// unkeyed hash `wanted`.
std::string TailFor(const std::string& prefix, std::uint64_t wanted) {
  static const std::uint64_t inverse = Inverse(kMul);
  std::uint64_t h = kSeed ^ (16 * kMul);
  h = (h ^ (ShiftMix(Load(prefix.data()) * kMul) * kMul)) * kMul;
  const std::uint64_t h2 = ShiftMix(ShiftMix(wanted) * inverse);
  const std::uint64_t d2 = (h2 * inverse) ^ h;
  const std::uint64_t k2 = ShiftMix(d2 * inverse) * inverse;
  std::string tail(8, '\0');
  for (int i = 0; i < 8; ++i) tail[static_cast<std::size_t>(i)] = static_cast<char>(k2 >> (8 * i));
  return tail;
}

// Bytes an id or name may hold: no control byte, blank, comma, bracket or
// equals sign; and the whole text must be its own upper case, so that the
// name tables, which fold before hashing, see these very bytes.
bool Usable(const std::string& text) {
  for (unsigned char byte : text) {
    if (byte <= 0x20 || byte == 0x7F || byte == ',' || byte == '[' || byte == ']' || byte == '=') return false;
  }
  return UpperCased(text) == text;
}

// `count` distinct 16-byte texts; `crafted`: their unkeyed hashes share
// their low 16 bits.
std::vector<std::string> HostileTexts(std::size_t count, bool crafted) {
  std::mt19937_64 random(crafted ? 1 : 2);
  const std::uint64_t low = 0x5A17;
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (std::uint64_t n = 0; texts.size() < count; ++n) {
    char prefix[9];
    std::snprintf(prefix, sizeof prefix, "ZX%06llu", static_cast<unsigned long long>(n % 1000000));
    const std::uint64_t wanted = (random() << 16) | (crafted ? low : random() & 0xFFFF);
    std::string text = std::string(prefix, 8) + TailFor(std::string(prefix, 8), wanted);
    if (Usable(text) && seen.insert(text).second) texts.push_back(std::move(text));
  }
  return texts;
}

class HostileIdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    crafted_ = new std::vector<std::string>(HostileTexts(100000, true));
    ordinary_ = new std::vector<std::string>(HostileTexts(100000, false));
  }
  static void TearDownTestSuite() {
    delete crafted_;
    delete ordinary_;
  }
  static std::vector<std::string>* crafted_;
  static std::vector<std::string>* ordinary_;
};
std::vector<std::string>* HostileIdsTest::crafted_ = nullptr;
std::vector<std::string>* HostileIdsTest::ordinary_ = nullptr;

TEST_F(HostileIdsTest, TheCraftedIdsCollideUnderTheUnkeyedHash) {
  // The input is what it claims to be, where the library's hash is the one
  // it was made for.
  {
    const std::size_t first = std::hash<std::string_view>()((*crafted_)[0]) & 0xFFFF;
    std::size_t sharing = 0;
    for (const auto& id : *crafted_) sharing += (std::hash<std::string_view>()(id) & 0xFFFF) == first;
    if (sharing != crafted_->size()) GTEST_SKIP() << "this library's string hash is not MurmurHash64A";
    EXPECT_EQ(sharing, crafted_->size());
  }
}

TEST_F(HostileIdsTest, CraftedIdsSpreadInTheTablesAsOrdinaryOnesDo) {
  const struct {
    const char* table;
    std::function<std::size_t(const std::vector<std::string>&)> displacement;
  } tables[] = {
      {"catalogue ids",
       [](const std::vector<std::string>& ids) {
         FilterCatalogue catalogue;
         for (const auto& id : ids) catalogue.Set(id, "Component");
         return catalogue.Displacement();
       }},
      {"known ids of a section",
       [](const std::vector<std::string>& ids) {
         IdsBySection known;
         for (const auto& id : ids) known.Add(0, id);
         known.Group(1);
         return known.Displacement();
       }},
      {"section names",
       [](const std::vector<std::string>& names) {
         CaselessNames table;
         for (const auto& name : names) table.Add(name);
         return table.Displacement();
       }},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    const std::size_t crafted = t.displacement(*crafted_);
    const std::size_t ordinary = t.displacement(*ordinary_);
    // About a third of a slot per entry for either; the unkeyed hash gave
    // the crafted ones thousands each.
    EXPECT_LE(crafted, 2 * ordinary + crafted_->size() / 10) << "ordinary: " << ordinary;
  }
}

TEST_F(HostileIdsTest, TheKeyMovesEveryText) {
  // Two keys place the same texts differently: nothing made without the
  // key can aim at a slot.
  KeyTextHash(1);
  std::vector<std::uint64_t> first;
  for (std::size_t i = 0; i < 1000; ++i) first.push_back(HashText((*crafted_)[i]));
  KeyTextHash(2);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < 1000; ++i) moved += (HashText((*crafted_)[i]) & 0xFFFF) != (first[i] & 0xFFFF);
  KeyTextHash(platform::UnforeseenSeed());
  EXPECT_GE(moved, 990u);
}

}  // namespace
}  // namespace zevrin
