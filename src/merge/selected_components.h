// Whether a filter id's component is selected: the catalogue maps the id to
// its component, and the selection list is asked about each component once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "merge/catalogue.h"

namespace zevrin {

class SelectedComponents {
 public:
  enum Verdict : std::uint8_t { kSelected, kNotSelected, kUnknownId };

  SelectedComponents(const FilterCatalogue& catalogue, const StringList& selection)
      : catalogue_(catalogue), selection_(selection) {}

  // For a catalogue entry (FilterCatalogue::kNone: an id it does not know).
  Verdict OfEntry(std::uint32_t entry) {
    if (entry == FilterCatalogue::kNone) return kUnknownId;
    return IsSelected(catalogue_.ComponentOf(entry)) ? kSelected : kNotSelected;
  }
  Verdict OfId(std::string_view id) { return OfEntry(catalogue_.Find(id)); }
  bool IsSelected(std::uint32_t component) {
    if (asked_.empty()) asked_.assign(catalogue_.component_count(), kUnasked);
    std::int8_t& selected = asked_[component];
    if (selected == kUnasked) selected = selection_.IsSelected(catalogue_.ComponentName(component)) ? 1 : 0;
    return selected == 1;
  }
  // The catalogue's name of the id's component (valid while the catalogue
  // lives), or nullptr when the catalogue does not know the id.
  const std::string* ComponentName(std::string_view id) const {
    const std::uint32_t entry = catalogue_.Find(id);
    if (entry == FilterCatalogue::kNone) return nullptr;
    return &catalogue_.ComponentName(catalogue_.ComponentOf(entry));
  }
  const FilterCatalogue& catalogue() const { return catalogue_; }

 private:
  static constexpr std::int8_t kUnasked = -1;

  const FilterCatalogue& catalogue_;
  SelectionMatcher selection_;
  std::vector<std::int8_t> asked_;  // by component: 1 selected, 0 not
};

}  // namespace zevrin
