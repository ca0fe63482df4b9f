// The removal's rules taken one by one over whole files held in memory, for
// the tests and the fuzzers to compare with the streaming removal.  Slow and
// plain on purpose: every section is a list of lines, compared as lines.
#pragma once

#include <optional>
#include <string>

#include "merge/catalogue.h"

namespace zevrin::testing {

// The target's bytes after a removal of `source` from `target` (core
// paths), or nullopt when the removal must leave it exactly as it is (or
// missing).  An input that cannot be read also gives nullopt.
std::optional<std::string> RemoveStepByStep(const std::string& source, const std::string& target,
                                            const FilterCatalogue& catalogue, const StringList& selection);

}  // namespace zevrin::testing
