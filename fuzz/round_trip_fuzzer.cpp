// An install followed by a removal of the same source gives the target
// back.
//
// Input: one byte that picks the code page (and, with bit 0x08, a missing
// target), then the source, the target, the catalogue and the selection
// list, separated by "\n====\n".  The target is first made one that holds
// no section the source names (those sections are taken out of it with the
// section operations): the round trip's condition.
// Checks:
// - MergeRegistrations, then RemoveRegistrations with the same source,
//   catalogue and selection list, leaves the target's own lines, each with
//   CR LF (its UTF-8 mark first, where it had one); a missing target comes
//   back as an empty file.  Skipped where the install's result does not
//   read back as the lines it wrote (see InstallMayNotReadBack);
// - a second removal then changes nothing and does not write the target;
// - nothing but the four files is left in the directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ini/line_grammar.h"
#include "ini/section_ops.h"
#include "support/merge_reference.h"
#include "merge/catalogue.h"
#include "merge/merge_registrations.h"
#include "merge/remove_registrations.h"

namespace zevrin::fuzz {
namespace {

// The install's result reads back otherwise than written when a rebuilt
// header "[" + name + "]" is not read as the name (a name that ends in a
// lead byte), when a rebuilt entry "FilterNo1=" + value is a header, or when
// a copied line that begins with the bytes of a byte-order mark lands at
// the very start of the target.
bool InstallMayNotReadBack(const std::string& source, std::string_view before, std::string_view installed) {
  bool differs = false;
  bool in_vendor = false;
  ReadLines(source, [&](std::string_view line) {
    if (IsSectionLine(line)) {
      std::string name = SectionOfLine(line);
      in_vendor = ContainsText(name, "ZANTO", 0) == 1;
      if (in_vendor && SectionOfLine("[" + name + "]") != name) differs = true;
    } else if (in_vendor && IsKeyLine(line) && IsSectionLine("FilterNo1=" + ValueOfLine(line))) {
      differs = true;
    }
  });
  const bool utf16_start = installed.starts_with("\xFF\xFE") || installed.starts_with("\xFE\xFF");
  return differs || utf16_start || (installed.starts_with(kUtf8Mark) && !before.starts_with(kUtf8Mark));
}

}  // namespace

void FuzzOne(std::uint8_t selector, int, std::string_view input) {
  const bool target_missing = (selector & 0x08) != 0;
  auto parts = Split(input, 4);

  const std::string source = WorkDir().File("source.ini");
  const std::string target = WorkDir().File("target.ini");
  const std::string catalogue_file = WorkDir().File("Zevrin.dat");
  const std::string selection_file = WorkDir().File("selection.txt");
  FUZZ_CHECK(testing::WriteBytes(source, parts[0]));
  FUZZ_CHECK(testing::WriteBytes(catalogue_file, parts[2]));
  FUZZ_CHECK(testing::WriteBytes(selection_file, parts[3]));
  testing::Remove(target);
  if (StartsWithUtf16Mark(source)) return;
  FilterCatalogue catalogue;
  StringList selection;
  FUZZ_CHECK(LoadFilterCatalogueFrom(catalogue_file, catalogue));
  FUZZ_CHECK(LoadSelectionList(selection_file, selection));

  // The target's own lines: without the sections the source names.
  std::string own;
  if (!target_missing) {
    FUZZ_CHECK(testing::WriteBytes(target, parts[1]));
    if (StartsWithUtf16Mark(target)) {
      testing::Remove(target);
      return;
    }
    StringList named;
    FUZZ_CHECK(ListSections(source, named));
    FUZZ_CHECK(RemoveSections(target, named) == 1);
    StringList lines;
    bool mark = false;
    FUZZ_CHECK(ReadAllLines(target, lines, &mark));
    if (mark) own = kUtf8Mark;
    for (const auto& line : lines) own += line + "\r\n";
  }
  // Without the sections the source names, a later line may come first
  // and start with the bytes of a UTF-16 mark: the merge leaves such a
  // target alone.
  if (!target_missing && StartsWithUtf16Mark(target)) return;
  const std::string before = target_missing ? "" : testing::ReadBytes(target);

  FUZZ_CHECK(MergeRegistrations(source, target, catalogue, selection) == 1);
  const std::string installed = testing::ReadBytes(target);
  if (!InstallMayNotReadBack(source, before, installed)) {
    RemoveRegistrations(source, target, catalogue, selection);
    const std::string removed = testing::ReadBytes(target);
    FUZZ_CHECK(removed == own);
    FUZZ_CHECK(RemoveRegistrations(source, target, catalogue, selection) == 0);
    FUZZ_CHECK(testing::ReadBytes(target) == removed);
  }

  const StringList allowed = {"Zevrin.dat", "selection.txt", "source.ini", "target.ini"};
  FUZZ_CHECK(WorkDir().Entries() == allowed);
}

}  // namespace zevrin::fuzz
