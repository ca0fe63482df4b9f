// Whole-section operations on registration files, each one pass over its
// input.  A section is a header line and every line up to the next header;
// lines before the first header belong to no section.  Section names are
// matched whole and ignoring case; a name that heads several sections
// stands for all of them.
//
// WalkSections is the one walk, which the merge and the removal are built
// from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "files/file_ops.h"
#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "text/text_hash.h"
#include "text/text_ops.h"

namespace zevrin {

// The section name of a header line just read, or "" for any other line;
// the reader's bracket test spares most lines the grammar.
inline std::string_view HeaderOf(const LineReader& reader, std::string_view line, bool single_bytes = false) {
  if (!reader.line_has_bracket()) return std::string_view();
  return single_bytes ? single_byte::SectionOfLine(line) : SectionOfLineView(line);
}

// Names matched ignoring case, as EqualsText with the case flag 0 matches
// them, each held once and numbered from 0 in the order first added.  One
// buffer holds the folded bytes and a flat table indexes them, so that many
// names cost little more than their bytes and are freed at once.
class CaselessNames {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The number of a name, or kNone.
  std::uint32_t Find(std::string_view name) const;
  // The number of a name, added when it is new.
  std::uint32_t Add(std::string_view name);
  // The same for a name already upper-cased (UpperCaseInto), which spares
  // a caller that has folded it once the folding again.
  std::uint32_t FindFolded(std::string_view folded) const;
  std::uint32_t AddFolded(std::string_view folded);
  std::size_t size() const { return entries_.size(); }
  // Room for `names` names of `bytes` in all, so that neither is copied as
  // it grows: address space, not memory, until they are added.
  void Reserve(std::size_t names, std::size_t bytes) {
    entries_.reserve(names);
    bytes_.reserve(bytes);
  }
  // For tests: the slots passed over before each name's own, summed over
  // all names; a keyed hash keeps it near the size for any names.
  std::size_t Displacement() const;

 private:
  struct Entry {
    std::uint64_t hash;
    std::size_t offset;
    std::size_t length;
  };
  std::size_t SlotOf(std::string_view folded, std::uint64_t hash) const;
  void Grow();

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;  // 0 is free
  mutable std::string scratch_;       // spares an allocation per lookup
};

// A set of section names matched ignoring case, as ListHasEqual with the
// case flag 0 does, in constant time.
class SectionNameSet {
 public:
  SectionNameSet() = default;
  explicit SectionNameSet(const StringList& names);
  void Add(std::string_view name) { names_.Add(name); }
  void Reserve(std::size_t names, std::size_t bytes) { names_.Reserve(names, bytes); }
  bool Contains(std::string_view name) const { return names_.size() != 0 && names_.Find(name) != CaselessNames::kNone; }
  // The same for a name already upper-cased (UpperCaseInto).
  void AddFolded(std::string_view folded) { names_.AddFolded(folded); }
  bool ContainsFolded(std::string_view folded) const {
    return names_.size() != 0 && names_.FindFolded(folded) != CaselessNames::kNone;
  }

 private:
  CaselessNames names_;
};

// What a walk does with the lines of one section.
struct SectionUse {
  bool write = false;         // its lines, header included, go to the output
  bool collect_keys = false;  // its key lines go to the key-line callback
  BufferedWriter* out = nullptr;  // where written lines go instead of the walk's output
};

// The one walk over a registration file, section by section.  At each
// header, `use(name)` decides what happens to that section's lines; lines
// before the first header get `before_first`.  A `use` that also takes the
// header line, `use(name, line)`, gets it as read.  Written lines go to
// `out` (when given), or to the section's own SectionUse::out, with CR LF; key lines of collected sections go to
// `on_key_line(line)`, or to `on_key_line(line, value)` with the line's
// ValueOfLineView.  1 when the file was read to its end, else 0.
template <typename Use, typename OnKeyLine>
int WalkSections(LineReader& reader, SectionUse before_first, Use&& use, BufferedWriter* out,
                 OnKeyLine&& on_key_line) {
  if (!reader.is_open()) return 0;
  SectionUse current = before_first;
  BufferedWriter* into = current.out ? current.out : out;
  std::string_view line;
  const bool single_bytes = !platform::HasLeadBytes();
  for (;;) {
    // Lines without a bracket cannot be headers: a section whose key lines
    // are not wanted passes them in blocks.
    if (!current.collect_keys) reader.PassLinesBeforeBracket(current.write ? into : nullptr);
    if (!reader.Next(line)) break;
    std::string_view name = HeaderOf(reader, line, single_bytes);
    if (!name.empty()) {
      if constexpr (std::is_invocable_v<Use&, std::string_view, std::string_view>) {
        current = use(name, line);
      } else {
        current = use(name);
      }
      into = current.out ? current.out : out;
    } else if (current.collect_keys) {
      // The key and the value split at one search for "=".
      const std::size_t equals = single_bytes ? line.find('=') : FindText(line, "=");
      if (equals != std::string_view::npos) {
        const std::string_view key = line.substr(0, equals);
        if (!(single_bytes ? single_byte::Trim(key) : TrimTextView(key)).empty()) {
          if constexpr (std::is_invocable_v<OnKeyLine&, std::string_view, std::string_view>) {
            const std::string_view value = line.substr(equals + 1);
            on_key_line(line, single_bytes ? single_byte::Trim(value) : TrimTextView(value));
          } else {
            on_key_line(line);
          }
        }
      }
    }
    if (current.write && into) WriteLine(*into, line);
  }
  return reader.failed() ? 0 : 1;
}

inline void IgnoreKeyLine(std::string_view) {}

}  // namespace zevrin
