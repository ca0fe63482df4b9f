// Storage for the vendor sections of one merge: each distinct name
// (ignoring case) once, the values of the source's key lines in those
// sections, and the filter ids that the target's sections of those names
// already carry.  Only these key lines are held in memory; the rest of both
// files streams through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/section_ops.h"
#include "text/text_hash.h"
#include "text/text_ops.h"

namespace zevrin {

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
  void Reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  std::string_view View(Span span) const { return std::string_view(bytes_).substr(span.offset, span.length); }

 private:
  std::string bytes_;
};

// Groups (section, item) pairs by section with one counting pass, so that
// each section's items are contiguous and in the order they were added.
template <typename Item>
class ItemsBySection {
 public:
  void Add(std::uint32_t section, Item item) { added_.emplace_back(section, item); }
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
  // The grouped items of one section, [begin, end).
  Item* begin(std::uint32_t section) { return grouped_.data() + starts_[section]; }
  Item* end(std::uint32_t section) { return grouped_.data() + starts_[section + 1]; }

 private:
  std::vector<std::pair<std::uint32_t, Item>> added_;
  std::vector<std::size_t> starts_;
  std::vector<Item> grouped_;
};

// The vendor sections, each distinct name (ignoring case) once, with the
// values of the source's key lines and the filter ids that the target's
// sections of that name already carry.  Only key lines of vendor sections
// are held; the rest of both files streams through.
class VendorSections {
 public:
  static constexpr std::uint32_t kNone = CaselessNames::kNone;

  std::uint32_t Find(std::string_view name) const { return names_.Find(name); }
  std::uint32_t Add(std::string_view name) { return names_.Add(name); }
  // Room for `bytes` of source values, so that the buffer is not copied as
  // it grows.
  void Reserve(std::size_t bytes) { source_text_.Reserve(bytes); }

  bool AddSourceValue(std::uint32_t section, std::string_view value) {
    TextArena::Span span;
    if (!source_text_.Add(value, span)) return false;
    values_.Add(section, span);
    return true;
  }
  // Call once every source value has been added.
  void GroupSourceValues() { values_.Group(names_.size()); }
  std::size_t SourceValueCount(std::uint32_t section) {
    return static_cast<std::size_t>(values_.end(section) - values_.begin(section));
  }
  std::string_view SourceValue(std::uint32_t section, std::size_t index) {
    return source_text_.View(values_.begin(section)[index]);
  }
  template <typename OnValue>
  void ForEachSourceValue(std::uint32_t section, OnValue&& on_value) {
    for (auto* span = values_.begin(section); span != values_.end(section); ++span) {
      on_value(source_text_.View(*span));
    }
  }

  bool AddKnownId(std::uint32_t section, std::string_view id) {
    TextArena::Span span;
    if (!id_text_.Add(id, span)) return false;
    known_ids_.Add(section, {HashText(id), span});
    return true;
  }
  // Call once every known id has been added.
  void GroupKnownIds() {
    known_ids_.Group(names_.size());
    for (std::uint32_t section = 0; section < names_.size(); ++section) {
      std::sort(known_ids_.begin(section), known_ids_.end(section),
                [](const KnownId& a, const KnownId& b) { return a.hash < b.hash; });
    }
  }
  // Searched by `hash` (HashText of `id`) first, so that a miss compares
  // no text.
  bool IsKnownId(std::uint32_t section, std::string_view id, std::uint64_t hash) {
    auto* at = std::lower_bound(known_ids_.begin(section), known_ids_.end(section), hash,
                                [](const KnownId& known, std::uint64_t h) { return known.hash < h; });
    for (; at != known_ids_.end(section) && at->hash == hash; ++at) {
      if (id_text_.View(at->span) == id) return true;
    }
    return false;
  }

 private:
  struct KnownId {
    std::uint64_t hash;
    TextArena::Span span;
  };

  CaselessNames names_;
  TextArena source_text_;
  ItemsBySection<TextArena::Span> values_;
  TextArena id_text_;
  ItemsBySection<KnownId> known_ids_;
};

}  // namespace zevrin
