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
#include <unordered_map>
#include <utility>
#include <vector>

#include "ini/section_ops.h"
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
  static constexpr std::uint32_t kNone = FoldedNames::kNone;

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
    known_ids_.Group(names_.size());
    for (std::uint32_t section = 0; section < names_.size(); ++section) {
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

  FoldedNames names_;
  TextArena source_text_;
  SpansBySection values_;
  TextArena id_text_;
  SpansBySection known_ids_;
};

}  // namespace zevrin
