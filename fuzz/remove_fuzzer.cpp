// The removal over any source, target, catalogue and selection list.
//
// Input: one byte that picks the code page (and, with bit 0x08, a missing
// target), then the source, the target, the catalogue and the selection
// list, separated by "\n====\n".
// Checks:
// - RemoveRegistrations gives byte for byte what the removal's rules give
//   when taken one by one over the files held as lines (tests/support's
//   RemoveStepByStep), and leaves the target exactly as it was (the same
//   file, never written again) where they say so;
// - a second removal over its result changes nothing and does not write
//   the target, as long as the result reads back as the lines written (see
//   EntryMayBecomeAHeader);
// - nothing but the four files is left in the directory, and a missing
//   target stays missing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ini/line_grammar.h"
#include "merge/catalogue.h"
#include "merge/remove_registrations.h"
#include "support/removal_reference.h"

namespace zevrin::fuzz {
namespace {

// A second removal is bound to differ when the first one's result does not
// read back as the lines it wrote: when a renumbered entry "FilterNo1=" +
// value would be a header (the target line "k[]=v[x]" is a key line, as its
// first brackets hold no name, but "FilterNo1=v[x]" heads section "x"), or
// when the result starts with the bytes of a UTF-8 mark that the target did
// not start with (a line that begins with them came to the front).  The
// first is asked of the target before the removal.
bool EntryMayBecomeAHeader(const std::string& target) {
  bool header_entry = false;
  ReadLines(target, [&](std::string_view line) {
    if (!IsSectionLine(line) && IsKeyLine(line) && IsSectionLine("FilterNo1=" + ValueOfLine(line))) {
      header_entry = true;
    }
  });
  return header_entry;
}

}  // namespace

void FuzzOne(std::uint8_t selector, int, std::string_view input) {
  const bool target_missing = (selector & 0x08) != 0;
  auto parts = Split(input, 4);

  const auto [source, target, catalogue_file, selection_file] = PutRunFiles(parts);
  if (!target_missing) FUZZ_CHECK(testing::WriteBytes(target, parts[1]));
  FilterCatalogue catalogue;
  StringList selection;
  FUZZ_CHECK(LoadFilterCatalogueFrom(catalogue_file, catalogue));
  FUZZ_CHECK(LoadSelectionList(selection_file, selection));

  const bool may_differ = !target_missing && EntryMayBecomeAHeader(target);
  const auto expected = testing::RemoveStepByStep(source, target, catalogue, selection);
  RemovalReport report;
  const int replaced = RemoveRegistrations(source, target, catalogue, selection, &report);
  FUZZ_CHECK(replaced == (expected ? 1 : 0));
  const std::string removed = testing::ReadBytes(target);
  if (expected) {
    FUZZ_CHECK(removed == *expected);
  } else if (target_missing) {
    FUZZ_CHECK(!testing::Exists(target));
  } else {
    FUZZ_CHECK(removed == parts[1]);
  }

  const bool mark_came_forward = removed.starts_with(kUtf8Mark) && !parts[1].starts_with(kUtf8Mark);
  if (!target_missing && !may_differ && !mark_came_forward) {
    FUZZ_CHECK(RemoveRegistrations(source, target, catalogue, selection) == 0);
    FUZZ_CHECK(testing::ReadBytes(target) == removed);
  }

  const StringList with_target = {"Zevrin.dat", "selection.txt", "source.ini", "target.ini"};
  const StringList without = {"Zevrin.dat", "selection.txt", "source.ini"};
  FUZZ_CHECK(WorkDir().Entries() == (target_missing ? without : with_target));
}

}  // namespace zevrin::fuzz
