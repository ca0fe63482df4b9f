// The removal: a product's registrations taken out of the target again, as
// an uninstaller asks with /REMOVE.  Same inputs as a merge: the source the
// product installed with, the target, the catalogue and a selection list of
// the components being removed.
//
// - A foreign section name of the source: the target's sections of that
//   name go only when, taken together in their order, they hold exactly the
//   lines that a merge of this source copies for it (the source's sections
//   of that name, header included, in source order, lines compared as read);
//   otherwise all of them stay.
// - A vendor section name of the source: in each target section of that
//   name, an entry goes when its filter id is one of the source's for that
//   name and the catalogue maps it to a selected component.  A section that
//   lost an entry is written again where it stands: its header line as it
//   was, the remaining entries as "FilterNo1", "FilterNo2", ... with their
//   values, one empty line.  One left without entries (or that had none)
//   goes whole; one that lost nothing and has entries stays byte for byte.
// - Everything else stays: the lines before the first section, every
//   section the source does not name, the target's UTF-8 mark.
//
// A removal that removes nothing, a missing target, a UTF-16 source or
// target and an input that cannot be read leave the target exactly as it
// is, and a missing target is not created, nor its folders.  Otherwise the
// result replaces the target once, through RewriteFile, with every
// guarantee of a merge.
//
// The source is read once, the target twice (to decide, then to write).
// Memory is bounded by the ids of the source's vendor entries, the section
// names (with a 16-byte digest per foreign section of the source, through
// which the lines are compared, and four bytes per header of the target),
// a bit per vendor entry of the target's named sections, and the longest
// line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "ini/line_io.h"
#include "merge/catalogue.h"
#include "merge/registration_report.h"
#include "merge/selected_components.h"

namespace zevrin {

// What a removal did, and why, for a log.
struct RemovalReport : RegistrationReport {
  struct ForeignSection {
    enum Fate { kNotInTarget, kRemoved, kChanged };
    std::string name;  // as the source first spells it
    Fate fate = kNotInTarget;
  };
  struct VendorEntry {
    enum Why : std::uint8_t {
      kSelected = SelectedComponents::kSelected,
      kNotSelected = SelectedComponents::kNotSelected,
      kUnknownId = SelectedComponents::kUnknownId,
      kNotInSource,
    };
    std::uint32_t section = 0;  // in vendor_names
    std::string filter_id;
    // Into the catalogue, which must outlive the report; null where the
    // catalogue does not know the id.
    const std::string* component = nullptr;
    Why why = kNotInSource;  // kSelected: the entry was removed
  };

  // With reason kNone: the run found nothing to take out (a missing target
  // included), and the target was left as it was.
  bool nothing_to_remove = false;
  bool target_missing = false;
  std::vector<ForeignSection> foreign;  // one per foreign name, in source order
  // vendor_names: the names of the target's vendor sections that the
  // source names, as their headers spell them, each header once.
  std::vector<VendorEntry> entries;     // in target order

  // Drops every note, for a run whose memory ran out.
  void DropNotes() {
    foreign = {};
    vendor_names = {};
    entries = {};
    notes_incomplete = true;
  }
};

// Takes the registrations of the source, read from `source` (opened once by
// the caller), out of the target.  1 when the target was replaced.
int RemoveRegistrations(LineReader& source, const std::string& target, const FilterCatalogue& catalogue,
                        const StringList& selection, RemovalReport* report = nullptr);
int RemoveRegistrations(const std::string& source, const std::string& target, const FilterCatalogue& catalogue,
                        const StringList& selection, RemovalReport* report = nullptr);

}  // namespace zevrin
