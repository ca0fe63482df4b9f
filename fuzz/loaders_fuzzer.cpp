// The filter catalogue and selection list loaders over any bytes.
//
// Input: one byte that picks the code page, then the catalogue, the
// selection list and some component names (one a line), separated by
// "\n====\n".
// Checks, against walks over the lines built from the plain text
// operations: the catalogue maps each line's trimmed text before its first
// comma to the trimmed rest, a later line winning; the selection list holds
// the first comma fields of the lines with a comma, each once ignoring
// case; the fast SelectionMatcher decides every name as IsSelectedName.
// A file that starts with a UTF-16 mark is read as UTF-16 (its lines are
// not the bytes' lines): it must load whole, and the walk is not compared.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "merge/catalogue.h"
#include "support/merge_reference.h"

namespace zevrin::fuzz {

void FuzzOne(std::uint8_t, int, std::string_view input) {
  auto parts = Split(input, 3);

  const std::string catalogue_file = WorkDir().File("Zevrin.dat");
  const std::string selection_file = WorkDir().File("selection.txt");
  FUZZ_CHECK(testing::WriteBytes(catalogue_file, parts[0]));
  FUZZ_CHECK(testing::WriteBytes(selection_file, parts[1]));

  auto utf16 = [](std::string_view text) { return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"); };
  StringList lines;
  FUZZ_CHECK(ReadAllLines(catalogue_file, lines));
  std::map<std::string, std::string> expected_catalogue;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    expected_catalogue[TrimText(TextBefore(line, ","))] = TrimText(TextAfter(line, ","));
  }
  FilterCatalogue catalogue;
  FUZZ_CHECK(LoadFilterCatalogueFrom(catalogue_file, catalogue));
  if (!utf16(parts[0])) {
    FUZZ_CHECK(catalogue.size() == expected_catalogue.size());
    FilterCatalogue rebuilt;
    for (const auto& [id, name] : expected_catalogue) {
      FUZZ_CHECK(catalogue.Find(id) != FilterCatalogue::kNone);
      rebuilt.Set(id, name);
    }
    FUZZ_CHECK(catalogue == rebuilt);
  } else {
    // Its lines are not the bytes' lines: what it loaded is what the
    // matcher is asked about below.
    expected_catalogue.clear();
    catalogue.ForEach([&](std::string_view id, const std::string& name) { expected_catalogue[std::string(id)] = name; });
  }

  FUZZ_CHECK(ReadAllLines(selection_file, lines));
  StringList expected_selection;
  for (const auto& line : lines) {
    if (!ContainsText(line, ",", 1)) continue;
    std::string item = FieldAt(line, ",", 1);
    if (!ListHasEqual(expected_selection, item, 0)) expected_selection.push_back(item);
  }
  StringList selection;
  FUZZ_CHECK(LoadSelectionList(selection_file, selection));
  FUZZ_CHECK(utf16(parts[1]) || selection == expected_selection);

  // Every component name the catalogue gives, and the extra ones, asked
  // twice of the matcher (the second time from what it remembers).
  StringList asked;
  for (const auto& [id, name] : expected_catalogue) {
    asked.push_back(name);
    FUZZ_CHECK(LookupComponent(catalogue, id) == name);
  }
  catalogue.ForEach([&](std::string_view id, const std::string& name) {
    FUZZ_CHECK(expected_catalogue.count(std::string(id)) == 1 && expected_catalogue[std::string(id)] == name);
  });
  std::string_view extra = parts[2];
  while (!extra.empty()) {
    std::size_t feed = extra.find('\n');
    asked.emplace_back(extra.substr(0, feed));
    extra.remove_prefix(feed == std::string_view::npos ? extra.size() : feed + 1);
  }
  SelectionMatcher matcher(selection);
  for (int round = 0; round < 2; ++round) {
    for (const auto& name : asked) {
      FUZZ_CHECK(matcher.IsSelected(name) == (IsSelectedName(selection, name) == 1));
    }
  }
}

}  // namespace zevrin::fuzz
