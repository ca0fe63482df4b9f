// The whole merge over any source, target, catalogue and selection list.
//
// Input: one byte that picks the code page (and, with bit 0x08, a missing
// target), then the source, the target, the catalogue and the selection
// list, separated by "\n====\n".
// Checks:
// - MergeRegistrations gives byte for byte what the merge's steps give when
//   taken one by one with the section operations (remove the foreign
//   sections, append the source's copies; rebuild each vendor section from
//   the key lines collected from target and source; remove the old vendor
//   sections, append the rebuilt ones), the target's UTF-8 mark staying at
//   its start;
// - a second run over its result changes nothing, as long as the result
//   reads back as the sections that were written (see SecondRunMayDiffer);
// - nothing but the four files is left in the directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/file_ops.h"
#include "fuzz_support.h"
#include "ini/line_grammar.h"
#include "ini/section_ops.h"
#include "support/merge_reference.h"
#include "merge/catalogue.h"
#include "merge/merge_registrations.h"

namespace zevrin::fuzz {
namespace {

// The merge taken step by step with the section operations.
void MergeStepByStep(const std::string& source, const std::string& target,
                     const FilterCatalogue& catalogue, const StringList& selection) {
  if (StartsWithUtf16Mark(source) || StartsWithUtf16Mark(target)) return;
  StringList sections;
  if (!ListSections(source, sections)) return;
  StringList vendor, foreign;
  for (const auto& name : sections) (ContainsText(name, "ZANTO", 0) ? vendor : foreign).push_back(name);

  const std::string work = WorkDir().File("work.ini");
  RemoveSections(target, foreign);
  CopySections(source, work, foreign);
  AppendFile(work, target);

  std::string rebuilt;
  for (const auto& name : vendor) {
    rebuilt += "[" + name + "]\r\n";
    StringList target_lines, source_lines;
    CollectKeyLines(target, name, target_lines);
    CollectKeyLines(source, name, source_lines);
    int entry = 1;
    for (const auto& line : source_lines) {
      std::string value = ValueOfLine(line);
      std::string id = TrimText(TextBefore(value, ","));
      bool known = false;
      for (const auto& old : target_lines) {
        if (TrimText(TextBefore(ValueOfLine(old), ",")) == id) {
          known = true;
          break;
        }
      }
      if (known || IsSelectedName(selection, LookupComponent(catalogue, id))) {
        rebuilt += "FilterNo" + IntToText(entry++) + "=" + value + "\r\n";
      }
    }
    rebuilt += "\r\n";
  }
  FUZZ_CHECK(testing::WriteBytes(work, rebuilt));
  RemoveSections(target, vendor);
  AppendFile(work, target);
  testing::Remove(work);
}

// A second run is bound to differ when the first run's result does not read
// back as what it wrote:
// - a rebuilt header "[" + name + "]" that does not read back as the name
//   (under a double-byte code page, a name that ends in a lead byte: the
//   lead byte and the closing bracket are one character);
// - a rebuilt entry line "FilterNo1=" + value that is itself a header (the
//   source line "k[]=v[x]" is a key line, as its first brackets hold no
//   name, but "FilterNo1=v[x]" is the header of section "x");
// - a target that, after the first run, starts with a UTF-8 mark that came
//   from the source (a second mark at the start of the source's first
//   line), or with a UTF-16 mark (the first run's result is then left alone,
//   which is no difference at all).
bool SecondRunMayDiffer(const std::string& source, std::string_view target_before,
                        std::string_view merged) {
  bool header_entry = false;
  bool header_changes = false;
  bool in_vendor = false;
  ReadLines(source, [&](std::string_view line) {
    if (IsSectionLine(line)) {
      std::string name = SectionOfLine(line);
      in_vendor = ContainsText(name, "ZANTO", 0) == 1;
      if (in_vendor && SectionOfLine("[" + name + "]") != name) header_changes = true;
    } else if (in_vendor && IsKeyLine(line) && IsSectionLine("FilterNo1=" + ValueOfLine(line))) {
      header_entry = true;
    }
  });
  bool mark_from_source = merged.starts_with(kUtf8Mark) && !target_before.starts_with(kUtf8Mark);
  return header_changes || header_entry || mark_from_source;
}

}  // namespace

void FuzzOne(std::uint8_t selector, int, std::string_view input) {
  const bool target_missing = (selector & 0x08) != 0;
  auto parts = Split(input, 4);

  const std::string source = WorkDir().File("source.ini");
  const std::string target = WorkDir().File("target.ini");
  const std::string expected = WorkDir().File("expected.ini");
  const std::string catalogue_file = WorkDir().File("Zevrin.dat");
  const std::string selection_file = WorkDir().File("selection.txt");
  FUZZ_CHECK(testing::WriteBytes(source, parts[0]));
  FUZZ_CHECK(testing::WriteBytes(catalogue_file, parts[2]));
  FUZZ_CHECK(testing::WriteBytes(selection_file, parts[3]));
  testing::Remove(target);
  testing::Remove(expected);
  if (!target_missing) {
    FUZZ_CHECK(testing::WriteBytes(target, parts[1]));
    FUZZ_CHECK(testing::WriteBytes(expected, parts[1]));
  }
  FilterCatalogue catalogue;
  StringList selection;
  FUZZ_CHECK(LoadFilterCatalogueFrom(catalogue_file, catalogue));
  FUZZ_CHECK(LoadSelectionList(selection_file, selection));

  MergeRegistrations(source, target, catalogue, selection);
  MergeStepByStep(source, expected, catalogue, selection);
  const std::string merged = testing::ReadBytes(target);
  FUZZ_CHECK(merged == testing::ReadBytes(expected));

  if (!SecondRunMayDiffer(source, target_missing ? "" : parts[1], merged)) {
    MergeRegistrations(source, target, catalogue, selection);
    FUZZ_CHECK(testing::ReadBytes(target) == merged);
  }

  const StringList allowed_with_target = {"Zevrin.dat", "expected.ini", "selection.txt", "source.ini", "target.ini"};
  const StringList allowed_without = {"Zevrin.dat", "selection.txt", "source.ini"};
  StringList entries = WorkDir().Entries();
  FUZZ_CHECK(entries == allowed_with_target || entries == allowed_without);
}

}  // namespace zevrin::fuzz
