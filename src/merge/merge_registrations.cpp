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

// ContainsText(name, "ZANTO", 0) without its allocations.  Two names that
// are equal ignoring case either both hold the vendor word or both lack it,
// so a name with it never matches a foreign name, and one without it never
// matches a vendor name: this test spares most lookups in the name sets.
class VendorWordTest {
 public:
  bool operator()(std::string_view name) {
    FoldCaseInto(name, scratch_);
    return FindText(scratch_, folded_word_) != std::string_view::npos;
  }

 private:
  const std::string folded_word_ = FoldCase(kVendorWord);
  std::string scratch_;
};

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

// Groups (section, span) pairs by section with one counting pass, so that
// each section's spans are contiguous and in the order they were added.
class SpansBySection {
 public:
  void Add(std::uint32_t section, TextArena::Span span) { added_.emplace_back(section, span); }
  void Group(std::size_t sections) {
    starts_.assign(sections + 1, 0);
    for (const auto& entry : added_) ++starts_[entry.first + 1];
    for (std::size_t i = 1; i <= sections; ++i) starts_[i] += starts_[i - 1];
    grouped_.resize(added_.size());
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (const auto& entry : added_) grouped_[next[entry.first]++] = entry.second;
    added_.clear();
    added_.shrink_to_fit();
  }
  // The grouped spans of one section, [begin, end).
  TextArena::Span* begin(std::uint32_t section) { return grouped_.data() + starts_[section]; }
  TextArena::Span* end(std::uint32_t section) { return grouped_.data() + starts_[section + 1]; }

 private:
  std::vector<std::pair<std::uint32_t, TextArena::Span>> added_;
  std::vector<std::size_t> starts_;
  std::vector<TextArena::Span> grouped_;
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
    index = static_cast<std::uint32_t>(index_.size());
    index_.emplace(scratch_, index);
    return index;
  }

  bool AddSourceValue(std::uint32_t section, std::string_view value) {
    TextArena::Span span;
    if (!source_text_.Add(value, span)) return false;
    values_.Add(section, span);
    return true;
  }
  // Call once every source value has been added.
  void GroupSourceValues() { values_.Group(index_.size()); }
  template <typename OnValue>
  void ForEachSourceValue(std::uint32_t section, OnValue&& on_value) {
    for (auto* span = values_.begin(section); span != values_.end(section); ++span) {
      on_value(source_text_.View(*span));
    }
  }

  bool AddKnownId(std::uint32_t section, std::string_view id) {
    TextArena::Span span;
    if (!id_text_.Add(id, span)) return false;
    known_ids_.Add(section, span);
    return true;
  }
  // Call once every known id has been added.
  void GroupKnownIds() {
    known_ids_.Group(index_.size());
    for (std::uint32_t section = 0; section < index_.size(); ++section) {
      std::sort(known_ids_.begin(section), known_ids_.end(section), ByText{id_text_});
    }
  }
  bool IsKnownId(std::uint32_t section, std::string_view id) {
    return std::binary_search(known_ids_.begin(section), known_ids_.end(section), id, ByText{id_text_});
  }

 private:
  struct ByText {
    const TextArena& text;
    std::string_view View(TextArena::Span span) const { return text.View(span); }
    std::string_view View(std::string_view view) const { return view; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return View(a) < View(b); }
  };

  std::unordered_map<std::string, std::uint32_t> index_;  // folded name
  mutable std::string scratch_;
  TextArena source_text_;
  SpansBySection values_;
  TextArena id_text_;
  SpansBySection known_ids_;
};

// One read of the source: its section names split into vendor and foreign
// sections, in source order and one entry per header, and the values of the
// vendor sections' key lines.  False when it could not be read whole or is
// UTF-16 text, which a rewrite line by line would corrupt.
bool ScanSource(const std::string& source, StringList& vendor, StringList& foreign,
                VendorSections& sections) {
  LineReader reader(source);
  if (reader.has_utf16_mark()) return false;
  VendorWordTest is_vendor;
  std::uint32_t current = VendorSections::kNone;
  bool held = true;
  int read = ReadLines(reader, [&](std::string_view line) {
    std::string_view name = HeaderOf(reader, line);
    if (!name.empty()) {
      if (is_vendor(name)) {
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
  sections.GroupSourceValues();
  return read == 1 && held;
}

// Reads the target for a pass: hands on each line with its section name
// when it is a header, or nothing at all when the target is missing (the
// pass creates it).  Its UTF-8 mark goes to the start of the new version.
// False when it exists but cannot be read.  The target as the run found it
// is also refused when it is UTF-16 text; the foreign pass's own result is
// not, whatever bytes a copied line puts at its start.
enum class TargetText { kAsFound, kOwnResult };

template <typename OnLine>
bool ReadTarget(const std::string& target, TargetText text, BufferedWriter& out, OnLine&& on_line) {
  LineReader reader(target);
  if (!reader.is_open()) {
    platform::Env& env = platform::CurrentEnv();
    return !env.PathExists(env.FinalPath(target));
  }
  if (text == TargetText::kAsFound && reader.has_utf16_mark()) return false;
  if (reader.has_utf8_mark()) out.Write(kUtf8Mark);
  return ReadLines(reader, [&](std::string_view line) { on_line(HeaderOf(reader, line), line); }) == 1;
}

// The vendor pass, on the target as the foreign pass left it.
int RebuildVendorSections(const std::string& target, const StringList& vendor,
                          VendorSections& sections, const FilterCatalogue& catalogue,
                          const StringList& selection) {
  SelectionMatcher selected(selection);
  // Whether the catalogue maps an id to a selected component, decided once
  // per id.
  std::unordered_map<std::string, bool> id_selected;
  return RewriteFile(target, [&](BufferedWriter& out) {
    // One pass over the target: keep what lies outside the vendor sections
    // and note the filter ids that each of them already carries.
    VendorWordTest is_vendor;
    std::uint32_t current = VendorSections::kNone;
    bool held = true;
    bool target_read = ReadTarget(target, TargetText::kOwnResult, out,
                                  [&](std::string_view name, std::string_view line) {
      if (!name.empty()) {
        current = is_vendor(name) ? sections.Find(name) : VendorSections::kNone;
      } else if (current != VendorSections::kNone && !KeyView(line).empty()) {
        held = held && sections.AddKnownId(current, FilterIdOf(ValueView(line)));
      }
      if (current == VendorSections::kNone) WriteLine(out, line);
    });
    if (!target_read || !held) return false;
    sections.GroupKnownIds();

    std::string id;
    for (const auto& name : vendor) {
      const std::uint32_t section = sections.Find(name);
      WriteLine(out, "[" + name + "]");
      std::int32_t entry = 1;
      sections.ForEachSourceValue(section, [&](std::string_view value) {
        std::string_view id_view = FilterIdOf(value);
        bool keep = sections.IsKnownId(section, id_view);
        if (!keep) {
          id.assign(id_view);
          auto [decision, fresh] = id_selected.try_emplace(id, false);
          if (fresh) decision->second = selected.IsSelected(LookupComponent(catalogue, id));
          keep = decision->second;
        }
        if (keep) {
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
  VendorWordTest is_vendor;
  return RewriteFile(target, [&](BufferedWriter& out) {
    bool writing = true;
    bool target_read = ReadTarget(target, TargetText::kAsFound, out,
                                  [&](std::string_view name, std::string_view line) {
      if (!name.empty()) writing = is_vendor(name) || !names.Contains(name);
      if (writing) WriteLine(out, line);
    });
    if (!target_read) return false;
    // Every header of the source without the vendor word is one of the
    // foreign sections, so copying them needs no lookup.
    LineReader reader(source);
    if (reader.has_utf16_mark()) return false;
    writing = false;
    return ReadLines(reader, [&](std::string_view line) {
      std::string_view name = HeaderOf(reader, line);
      if (!name.empty()) writing = !is_vendor(name);
      if (writing) WriteLine(out, line);
    }) == 1;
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
