#include "merge/merge_registrations.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "ini/section_ops.h"

namespace zevrin {
namespace {

constexpr std::string_view kVendorWord = "ZANTO";

std::string_view FilterIdOf(std::string_view value) { return TrimView(BeforeView(value, ",")); }

// Texts kept end to end in one buffer and named by offset, so that many
// small texts cost their bytes and eight more each.
class TextArena {
 public:
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  // False when the arena would outgrow what a span can name.
  bool Add(std::string_view text, Span& span) {
    if (bytes_.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    span = {static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())};
    bytes_.append(text);
    return true;
  }
  std::string_view View(Span span) const { return std::string_view(bytes_).substr(span.offset, span.length); }

 private:
  std::string bytes_;
};

// The vendor sections, each distinct name (ignoring case) once, with the
// values of the source's key lines and the filter ids that the target's
// sections of that name already carry.  Only key lines of vendor sections
// are held; the rest of both files streams through.
class VendorSections {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t Find(std::string_view name) const {
    FoldCaseInto(name, scratch_);
    auto found = index_.find(scratch_);
    return found == index_.end() ? kNone : found->second;
  }
  std::uint32_t Add(std::string_view name) {
    std::uint32_t index = Find(name);
    if (index != kNone) return index;
    index = static_cast<std::uint32_t>(values_.size());
    index_.emplace(scratch_, index);
    values_.emplace_back();
    return index;
  }

  bool AddSourceValue(std::uint32_t section, std::string_view value) {
    TextArena::Span span;
    if (!source_text_.Add(value, span)) return false;
    values_[section].push_back(span);
    return true;
  }
  template <typename OnValue>
  void ForEachSourceValue(std::uint32_t section, OnValue&& on_value) const {
    for (TextArena::Span span : values_[section]) on_value(source_text_.View(span));
  }

  bool AddKnownId(std::uint32_t section, std::string_view id) {
    TextArena::Span span;
    if (!id_text_.Add(id, span)) return false;
    known_ids_.emplace_back(section, span);
    return true;
  }
  // Call once every known id has been added.
  void SortKnownIds() { std::sort(known_ids_.begin(), known_ids_.end(), Less{this}); }
  bool IsKnownId(std::uint32_t section, std::string_view id) const {
    auto found = std::lower_bound(known_ids_.begin(), known_ids_.end(), std::make_pair(section, id), Less{this});
    return found != known_ids_.end() && found->first == section && id_text_.View(found->second) == id;
  }

 private:
  using KnownId = std::pair<std::uint32_t, TextArena::Span>;
  struct Less {
    const VendorSections* self;
    std::pair<std::uint32_t, std::string_view> Key(const KnownId& id) const {
      return {id.first, self->id_text_.View(id.second)};
    }
    std::pair<std::uint32_t, std::string_view> Key(const std::pair<std::uint32_t, std::string_view>& key) const {
      return key;
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return Key(a) < Key(b); }
  };

  std::unordered_map<std::string, std::uint32_t> index_;  // folded name
  mutable std::string scratch_;
  std::vector<std::vector<TextArena::Span>> values_;
  TextArena source_text_;
  TextArena id_text_;
  std::vector<KnownId> known_ids_;
};

// One read of the source: its section names split into vendor and foreign
// sections, in source order and one entry per header, and the values of the
// vendor sections' key lines.  False when it could not be read whole or is
// UTF-16 text, which a rewrite line by line would corrupt.
bool ScanSource(const std::string& source, StringList& vendor, StringList& foreign,
                VendorSections& sections) {
  LineReader reader(source);
  if (reader.has_utf16_mark()) return false;
  std::uint32_t current = VendorSections::kNone;
  bool held = true;
  int read = ReadLines(reader, [&](std::string_view line) {
    std::string_view name = SectionView(line);
    if (!name.empty()) {
      if (ContainsText(name, kVendorWord, 0)) {
        vendor.emplace_back(name);
        current = sections.Add(name);
      } else {
        foreign.emplace_back(name);
        current = VendorSections::kNone;
      }
    } else if (current != VendorSections::kNone && !KeyView(line).empty()) {
      held = held && sections.AddSourceValue(current, ValueView(line));
    }
  });
  return read == 1 && held;
}

// Reads the target for a pass: hands its lines on, or, when it is missing
// altogether, nothing (a missing target is created by the pass).  Its
// UTF-8 mark goes to the start of the new version.  False when it exists
// but cannot be read, or is UTF-16 text.
template <typename OnLine>
bool ReadTarget(const std::string& target, BufferedWriter& out, OnLine&& on_line) {
  LineReader reader(target);
  if (!reader.is_open()) {
    platform::Env& env = platform::CurrentEnv();
    return !env.PathExists(env.FinalPath(target));
  }
  if (reader.has_utf16_mark()) return false;
  if (reader.has_utf8_mark()) out.Write(kUtf8Mark);
  return ReadLines(reader, on_line) == 1;
}

int RebuildVendorSections(const std::string& target, const StringList& vendor,
                          VendorSections& sections, const FilterCatalogue& catalogue,
                          const StringList& selection) {
  SelectionMatcher selected(selection);
  return RewriteFile(target, [&](BufferedWriter& out) {
    // One pass over the target: keep what lies outside the vendor sections
    // and note the filter ids that each of them already carries.
    std::uint32_t current = VendorSections::kNone;
    bool held = true;
    bool target_read = ReadTarget(target, out, [&](std::string_view line) {
      std::string_view name = SectionView(line);
      if (!name.empty()) {
        current = sections.Find(name);
      } else if (current != VendorSections::kNone && !KeyView(line).empty()) {
        held = held && sections.AddKnownId(current, FilterIdOf(ValueView(line)));
      }
      if (current == VendorSections::kNone) WriteLine(out, line);
    });
    if (!target_read || !held) return false;
    sections.SortKnownIds();

    std::string id;
    for (const auto& name : vendor) {
      const std::uint32_t section = sections.Find(name);
      WriteLine(out, "[" + name + "]");
      std::int32_t entry = 1;
      sections.ForEachSourceValue(section, [&](std::string_view value) {
        id.assign(FilterIdOf(value));
        if (sections.IsKnownId(section, id) || selected.IsSelected(LookupComponent(catalogue, id))) {
          char digits[16];
          auto end = std::to_chars(digits, digits + sizeof digits, entry).ptr;
          out.Write("FilterNo");
          out.Write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
          out.Write("=");
          WriteLine(out, value);
          ++entry;
        }
      });
      WriteLine(out, "");
    }
    return true;
  });
}

}  // namespace

int MergeForeignSections(const std::string& source, const std::string& target,
                         const StringList& foreign) {
  const SectionNameSet names(foreign);
  return RewriteFile(target, [&](BufferedWriter& out) {
    bool writing = true;
    bool target_read = ReadTarget(target, out, [&](std::string_view line) {
      std::string_view name = SectionView(line);
      if (!name.empty()) writing = !names.Contains(name);
      if (writing) WriteLine(out, line);
    });
    return target_read && WriteSections(source, names, true, out) == 1;
  });
}

void MergeRegistrations(const std::string& source, const std::string& target,
                        const FilterCatalogue& catalogue, const StringList& selection) {
  StringList vendor;
  StringList foreign;
  VendorSections sections;
  // Without the whole list of its sections the source cannot be merged
  // faithfully.
  if (!ScanSource(source, vendor, foreign, sections)) return;
  // The vendor pass builds on the foreign pass's result; on a target that
  // pass could not change it would give a state that neither pass makes.
  if (!MergeForeignSections(source, target, foreign)) return;
  RebuildVendorSections(target, vendor, sections, catalogue, selection);
}

}  // namespace zevrin
