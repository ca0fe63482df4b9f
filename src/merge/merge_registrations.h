// The section merge: the source registration file into the target.
//
// Foreign sections (names without "ZANTO", any case) replace their
// namesakes in the target whole.  Vendor sections are rebuilt entry by
// entry: a source entry survives when the target's section of that name
// already carries its filter id, or when the catalogue maps the id to a
// selected component; survivors are renumbered "FilterNo1", "FilterNo2", ...
//
// The merge writes its result once, in one stream: the target without the
// sections that the source names, then the source's foreign sections, then
// the rebuilt vendor sections; then it puts that in place of the target in
// one step, under the lock that keeps concurrent runs apart.  At every
// instant the target holds its bytes from before the run or its final
// bytes.  A merge that cannot read an input whole or write its result
// leaves the target as it was; so does a source or target that starts with
// a UTF-16 byte-order mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/file_ops.h"
#include "ini/line_io.h"
#include "merge/catalogue.h"
#include "merge/registration_report.h"
#include "merge/selected_components.h"

namespace zevrin {

// What a merge did, and why, for a log.
struct MergeReport : RegistrationReport {
  struct ForeignSection {
    std::string name;
    bool target_had_it = false;
  };
  // One entry of a vendor section, as small as it can be: the section's
  // name is kept once, in vendor_names, and the component is the
  // catalogue's own text (valid while the catalogue lives).
  struct VendorEntry {
    enum Why : unsigned char { kKnownToTarget, kSelected, kNotSelected, kUnknownId };
    std::uint32_t section = 0;  // in vendor_names
    Why why = kUnknownId;
    std::string filter_id;
    const std::string* component = nullptr;
  };

  std::vector<ForeignSection> foreign;
  std::vector<VendorEntry> entries;

  // Starts the notes of the vendor section `id` (the merge's own number for
  // its name); false when its entries were noted already: a name that heads
  // several sections is rebuilt for each, with the same entries.
  void NoteForeignSection(std::string_view name);
  bool BeginVendorSection(std::uint32_t id, const std::string& name);
  void NoteEntry(std::string_view filter_id, bool known, SelectedComponents& selected);
  // Drops every note, for a run whose memory ran out.
  void DropNotes() {
    foreign = {};
    vendor_names = {};
    entries = {};
    notes_incomplete = true;
  }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> noted_sections_;
};

// Merges the source, read from `source` (opened once by the caller), into
// the target.  1 when the target was replaced.
int MergeRegistrations(LineReader& source, const std::string& target, const FilterCatalogue& catalogue,
                       const StringList& selection, MergeReport* report = nullptr);
int MergeRegistrations(const std::string& source, const std::string& target, const FilterCatalogue& catalogue,
                       const StringList& selection, MergeReport* report = nullptr);

}  // namespace zevrin
