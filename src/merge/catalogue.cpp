#include "merge/catalogue.h"

#include <unordered_set>

#include "files/path_ops.h"
#include "ini/line_io.h"

namespace zevrin {

bool LoadFilterCatalogue(FilterCatalogue& catalogue) {
  // Without the program's own path, "Zevrin.dat" would be looked up in the
  // current directory, which is not ours: go without a catalogue instead.
  const std::string program = ProgramPath();
  if (program.empty()) return true;
  return LoadFilterCatalogueFrom(JoinPath(DirectoryOf(program), "Zevrin.dat"), catalogue);
}

bool LoadFilterCatalogueFrom(const std::string& path, FilterCatalogue& catalogue) {
  LineReader reader(path);
  ReadLines(reader, [&](std::string_view line) {
    if (line.empty()) return;
    catalogue[TrimText(BeforeView(line, ","))] = TrimText(AfterView(line, ","));
  });
  return !reader.failed();
}

const std::string& LookupComponent(const FilterCatalogue& catalogue, const std::string& filter_id) {
  static const std::string kNoComponent;
  auto found = catalogue.find(filter_id);
  return found == catalogue.end() ? kNoComponent : found->second;
}

bool LoadSelectionList(const std::string& path, StringList& selection) {
  // ListHasEqual with case ignored, in constant time.
  std::unordered_set<std::string> seen;
  for (const auto& item : selection) seen.insert(FoldCase(item));
  LineReader reader(path);
  ReadLines(reader, [&](std::string_view line) {
    if (!ContainsText(line, ",", 1)) return;
    std::string item = FieldAt(line, ",", 1);
    if (seen.insert(FoldCase(item)).second) selection.push_back(std::move(item));
  });
  return !reader.failed();
}

int IsSelectedName(const StringList& selection, const std::string& component_name) {
  return !component_name.empty() && ListHasContaining(selection, component_name, 0) ? 1 : 0;
}

SelectionMatcher::SelectionMatcher(const StringList& selection) {
  for (const auto& item : selection) folded_.push_back(FoldCase(item));
}

bool SelectionMatcher::IsSelected(const std::string& component_name) {
  if (component_name.empty()) return false;
  auto [entry, inserted] = decided_.try_emplace(component_name, false);
  if (inserted) {
    std::string name = FoldCase(component_name);
    for (const auto& item : folded_) {
      if (FindText(item, name) != std::string_view::npos) {
        entry->second = true;
        break;
      }
    }
  }
  return entry->second;
}

}  // namespace zevrin
