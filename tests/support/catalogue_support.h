// A catalogue for the merge and removal tests.
#pragma once

#include <cstdio>

#include "merge/catalogue.h"

namespace zevrin::testing {

// Adds ids that no source names, enough for the catalogue's table to
// outgrow the processor's cache, so that a run's lookups go in the order of
// the table's pieces and its entries were placed piece by piece.
inline void GrowPastTheCache(FilterCatalogue& catalogue) {
  for (int i = 0; i < 40000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "P%d", i);
    catalogue.Append(id, "Padding");
  }
  catalogue.Seal();
}

}  // namespace zevrin::testing
