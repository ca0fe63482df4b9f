// The filter catalogue ("Zevrin.dat" beside the executable: filter id to
// component name) and the selection list (the components the user chose).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/line_io.h"
#include "text/text_hash.h"
#include "text/text_ops.h"

namespace zevrin {

// Filter id to component name.  Ids are exact, letter case included.
// Each distinct component name is held once and numbered.  A flat table
// keyed by HashText finds an id: a slot of 24 bytes holds the id's length,
// its first 8 bytes and its component, so that an id of up to 8 bytes is
// found, or found missing, by reading one slot; longer ids keep their bytes
// end to end in one buffer.  An entry costs 48 to 96 bytes of slots (the
// table is kept at most half full) and the bytes of an id over 8 long.
class FilterCatalogue {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  FilterCatalogue() = default;
  FilterCatalogue(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  // Maps `id` to `component`; a later call for the same id wins.  False,
  // and nothing changed, when the ids' bytes would outgrow what the table
  // can name (4 GiB).
  bool Set(std::string_view id, std::string_view component);
  // Room for `entries` ids without growing the table.
  void Reserve(std::size_t entries);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { *this = FilterCatalogue(); }

  // The place of `id`, whose HashText is `hash`, or kNone; valid until the
  // next Set.
  std::uint32_t Find(std::string_view id, std::uint64_t hash) const;
  std::uint32_t Find(std::string_view id) const { return Find(id, HashText(id)); }
  // Asks the processor for the slot where a lookup of `hash` starts, so
  // that a lookup soon after does not wait for memory.
  void Prefetch(std::uint64_t hash) const {
#if defined(__GNUC__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
#else
    (void)hash;
#endif
  }
  // The number of the component of a place that Find gave: components are
  // numbered from 0 in the order they were first named.
  std::uint32_t ComponentOf(std::uint32_t place) const { return slots_[place].component; }
  const std::string& ComponentName(std::uint32_t component) const { return components_[component]; }
  std::size_t component_count() const { return components_.size(); }

  // Every (id, component name), in no particular order.
  template <typename OnEntry>
  void ForEach(OnEntry&& on_entry) const {
    for (const Slot& slot : slots_) {
      if (slot.used()) on_entry(IdOf(slot), components_[slot.component]);
    }
  }
  // The same ids mapped to the same names.
  friend bool operator==(const FilterCatalogue& a, const FilterCatalogue& b);

  // For tests: the slots passed over before each id's own, summed over all
  // ids; a keyed hash keeps it near the size for any ids.
  std::size_t Displacement() const;

 private:
  static constexpr std::size_t kInline = 8;
  struct Slot {
    std::uint32_t tag = 0;        // the high half of the id's hash
    std::uint32_t length = 0;     // of the id, + 1 (0: a free slot)
    std::uint32_t component = 0;
    std::uint32_t offset = 0;     // of an id longer than kInline, in long_ids_
    char head[kInline] = {};      // the id's first bytes, zeros after a short one
    bool used() const { return length != 0; }
  };
  std::string_view IdOf(const Slot& slot) const {
    const std::size_t length = slot.length - 1;
    if (length <= kInline) return std::string_view(slot.head, length);
    return std::string_view(long_ids_).substr(slot.offset, length);
  }
  std::size_t Probe(std::string_view id, std::uint64_t hash) const;
  std::uint32_t ComponentNumber(std::string_view component);
  void Grow(std::size_t slots);
  void GrowComponents();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::string long_ids_;
  std::vector<std::string> components_;
  std::vector<std::uint64_t> component_slots_;  // high half of the hash, number + 1 (0: free)
};

// The loaders return false when the file exists but could not be opened or
// read to its end (no permission, a directory or device, a file another
// process holds): the container is then incomplete and must not steer a
// merge.  Only a file that is not there leaves the container empty and
// returns true.

// How an input file was found, for a log.
struct InputState {
  platform::Status status = platform::Status::kMissing;  // kOk: it was read whole
  std::string error;                                     // the system's words
  long long size = -1;
  std::size_t count = 0;  // catalogue entries or selected components
};

// Fills the catalogue from "Zevrin.dat" in the program's directory: per line
// of non-zero length, the trimmed text before the first comma is the id and
// the trimmed rest the component name; a later line wins.
bool LoadFilterCatalogue(FilterCatalogue& catalogue, InputState* state = nullptr);
bool LoadFilterCatalogueFrom(const std::string& path, FilterCatalogue& catalogue);
bool LoadFilterCatalogueFrom(LineReader& reader, FilterCatalogue& catalogue, InputState* state = nullptr);
// The component name for a filter id, or "" for an unknown id.
const std::string& LookupComponent(const FilterCatalogue& catalogue, std::string_view filter_id);

// Fills the list with the distinct (ignoring case) first comma fields of
// the file's lines that hold a comma, in order of first occurrence.
bool LoadSelectionList(const std::string& path, StringList& selection, InputState* state = nullptr);
// 1 when the name is not empty and some element holds it, ignoring case.
int IsSelectedName(const StringList& selection, const std::string& component_name);

// IsSelectedName for many lookups, in time linear in the lengths of the
// names (never in the number of selection names times the number of
// components): the folded selection names are indexed once by an automaton
// that recognises every text they contain, and each lookup walks it along
// the folded component name.  Under a double-byte code page every
// character is preceded by a mark that no byte is, so that a name matches
// only where a character begins, as FindText matches.
class SelectionMatcher {
 public:
  explicit SelectionMatcher(const StringList& selection);
  bool IsSelected(std::string_view component_name) const;

 private:
  using Symbol = std::uint16_t;
  static constexpr Symbol kCharacterMark = 256;
  static constexpr Symbol kNameEnd = 257;
  static constexpr std::uint32_t kNoState = 0xFFFFFFFFu;
  struct State {
    std::uint32_t link;
    std::uint32_t length;
    std::uint32_t first_edge;  // kNoState: none
  };
  struct Edge {
    std::uint32_t target;
    std::uint32_t next;  // the state's next edge, kNoState: the last
    Symbol symbol;
  };
  // Appends the folded text's symbols to `symbols`.
  static void ToSymbols(std::string_view folded, std::vector<Symbol>& symbols);
  std::uint32_t Next(std::uint32_t state, Symbol symbol) const;
  void SetEdge(std::uint32_t state, Symbol symbol, std::uint32_t target);
  void Extend(Symbol symbol);

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> root_edges_;  // by symbol, for the root's many edges
  std::uint32_t last_ = 0;
  mutable std::string scratch_;
  mutable std::vector<Symbol> symbols_;
};

}  // namespace zevrin
