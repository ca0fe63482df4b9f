// The section merge: the source registration file into the target.
//
// Foreign sections (names without "ZANTO", any case) replace their
// namesakes in the target whole.  Vendor sections are rebuilt entry by
// entry: a source entry survives when the target's section of that name
// already carries its filter id, or when the catalogue maps the id to a
// selected component; survivors are renumbered "FilterNo1", "FilterNo2", ...
//
// Each of the two passes (foreign, then vendor) changes the target once, in
// one step: the target holds its bytes from before the pass or the whole
// result of the pass, never anything in between.  A pass that cannot read
// an input or write its result leaves the target as it was, and a failed
// foreign pass ends the merge.  A source or
// target that starts with a UTF-16 byte-order mark is left alone.
#pragma once

#include <string>

#include "merge/catalogue.h"

namespace zevrin {

void MergeRegistrations(const std::string& source, const std::string& target,
                        const FilterCatalogue& catalogue, const StringList& selection);

// The first pass alone, for tests: the target without the listed foreign
// sections, followed by the source's sections of those names.  1 when the
// new version is in place.
int MergeForeignSections(const std::string& source, const std::string& target,
                         const StringList& foreign);

}  // namespace zevrin
