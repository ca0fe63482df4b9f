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

namespace zevrin {

// What a merge did, and why, for a log.
struct MergeReport {
  enum Reason {
    kNone,              // the target was replaced
    kMissingSource,
    kUnreadableSource,  // it exists but could not be opened or read whole
    kUtf16Source,
    kUnreadableTarget,
    kUtf16Target,
    kNotWritten,        // no space, no permission, a failed replacement
    kLockTimedOut,
    kChangedSource,     // its two reads gave different bytes, every time
    kChangedTarget,
    kOutOfMemory,       // the merge could not get the memory it needed
  };
  // Why a rewrite that did not replace the target left it, when nothing
  // before it gave a reason: the lock's wait ran out, or the new version
  // could not be written or put in place.
  static Reason RewriteFailure(const RewriteReport& rewrite) {
    return rewrite.status == platform::Status::kTimedOut ? kLockTimedOut : kNotWritten;
  }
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

  // Whether to note every section and entry (costs memory per entry).
  bool detailed = false;
  Reason reason = kNone;
  std::string error;  // the system's words, where it gave any
  RewriteReport rewrite;
  std::vector<ForeignSection> foreign;
  std::vector<std::string> vendor_names;
  std::vector<VendorEntry> entries;
  // Noting stopped for lack of memory; the merge itself went on.
  bool notes_incomplete = false;

  // Starts the notes of the vendor section `id` (the merge's own number for
  // its name); false when its entries were noted already: a name that heads
  // several sections is rebuilt for each, with the same entries.
  void NoteForeignSection(std::string_view name);
  bool BeginVendorSection(std::uint32_t id, const std::string& name);
  void NoteEntry(std::string_view filter_id, bool known, const FilterCatalogue& catalogue,
                 SelectionMatcher& selected);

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
