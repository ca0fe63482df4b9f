#include "merge/merge_registrations.h"

#include <unordered_map>
#include <unordered_set>

#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "ini/section_ops.h"

namespace zevrin {
namespace {

constexpr std::string_view kVendorWord = "ZANTO";

std::string_view FilterIdOf(std::string_view value) { return TrimView(BeforeView(value, ",")); }

// Reads the target for a pass: hands its lines on, or, when it is missing
// altogether, nothing (a missing target is created by the pass).  Its
// UTF-8 mark goes to the start of the new version.  False when it exists
// but cannot be read.
template <typename OnLine>
bool ReadTarget(const std::string& target, BufferedWriter& out, OnLine&& on_line) {
  LineReader reader(target);
  if (!reader.is_open()) {
    platform::Env& env = platform::CurrentEnv();
    return !env.PathExists(env.FinalPath(target));
  }
  if (reader.has_utf8_mark()) out.Write(kUtf8Mark);
  return ReadLines(reader, on_line) == 1;
}

}  // namespace

int MergeForeignSections(const std::string& source, const std::string& target,
                         const StringList& foreign) {
  const SectionNameSet names(foreign);
  return RewriteFile(target, [&](BufferedWriter& out) {
    bool writing = true;
    bool target_read = ReadTarget(target, out, [&](std::string_view line) {
      std::string_view name = SectionView(line);
      if (!name.empty()) writing = !names.Contains(name);
      if (writing) WriteLine(out, line);
    });
    return target_read && WriteSections(source, names, true, out) == 1;
  });
}

int MergeVendorSections(const std::string& source, const std::string& target,
                        const StringList& vendor, const FilterCatalogue& catalogue,
                        const StringList& selection) {
  const SectionNameSet names(vendor);
  SelectionMatcher selected(selection);
  return RewriteFile(target, [&](BufferedWriter& out) {
    // One pass over the target: keep what lies outside the vendor sections
    // and note the filter ids that each vendor section already carries.
    std::unordered_map<std::string, std::unordered_set<std::string>> known_ids;
    std::unordered_set<std::string>* section_ids = nullptr;
    bool target_read = ReadTarget(target, out, [&](std::string_view line) {
      std::string_view name = SectionView(line);
      if (!name.empty()) {
        section_ids = names.Contains(name) ? &known_ids[FoldCase(name)] : nullptr;
      } else if (section_ids && !KeyView(line).empty()) {
        section_ids->emplace(FilterIdOf(ValueView(line)));
      }
      if (!section_ids) WriteLine(out, line);
    });
    // One pass over the source: the values of the vendor sections' key lines.
    std::unordered_map<std::string, StringList> source_values;
    StringList* section_values = nullptr;
    bool source_read = ReadLines(source, [&](std::string_view line) {
      std::string_view name = SectionView(line);
      if (!name.empty()) {
        section_values = names.Contains(name) ? &source_values[FoldCase(name)] : nullptr;
      } else if (section_values && !KeyView(line).empty()) {
        section_values->emplace_back(ValueView(line));
      }
    }) == 1;
    if (!target_read || !source_read) return false;

    static const std::unordered_set<std::string> kNoIds;
    static const StringList kNoValues;
    for (const auto& name : vendor) {
      const std::string key = FoldCase(name);
      auto ids_found = known_ids.find(key);
      const auto& ids = ids_found == known_ids.end() ? kNoIds : ids_found->second;
      auto values_found = source_values.find(key);
      const auto& values = values_found == source_values.end() ? kNoValues : values_found->second;

      WriteLine(out, "[" + name + "]");
      std::int32_t entry = 1;
      for (const auto& value : values) {
        std::string id(FilterIdOf(value));
        if (ids.count(id) || selected.IsSelected(LookupComponent(catalogue, id))) {
          WriteLine(out, "FilterNo" + IntToText(entry) + "=" + value);
          ++entry;
        }
      }
      WriteLine(out, "");
    }
    return true;
  });
}

void MergeRegistrations(const std::string& source, const std::string& target,
                        const FilterCatalogue& catalogue, const StringList& selection) {
  // Text in another encoding would be corrupted by a rewrite line by line.
  if (StartsWithUtf16Mark(source) || StartsWithUtf16Mark(target)) return;
  StringList sections;
  // Without the whole list of its sections the source cannot be merged
  // faithfully.
  if (!ListSections(source, sections)) return;
  StringList vendor;
  StringList foreign;
  for (auto& name : sections) {
    (ContainsText(name, kVendorWord, 0) ? vendor : foreign).push_back(std::move(name));
  }
  MergeForeignSections(source, target, foreign);
  MergeVendorSections(source, target, vendor, catalogue, selection);
}

}  // namespace zevrin
