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

// Items by section, each section's items contiguous and in the order they
// were added.  Items are kept in the order added, with the runs of one
// section between changes of section; only the items of a section with
// more than one run (a name that heads several sections) are copied out
// and put back, run by run, after the others, which close up in place, so
// that the usual file, where each section comes once, is neither copied
// nor counted again, and a file with a few such names copies only theirs.
template <typename Item>
class ItemsBySection {
 public:
  // Room for `items` without copying them as they grow: address space, not
  // memory, until they are added.
  void Reserve(std::size_t items) { items_.reserve(items); }
  void Add(std::uint32_t section, Item item) {
    if (runs_.empty() || runs_.back().section != section) runs_.push_back({section, items_.size(), items_.size()});
    items_.push_back(item);
    ++runs_.back().end;
  }
  void Group(std::size_t sections) {
    ranges_.assign(sections, Range{0, 0});
    std::vector<std::size_t> run_count(sections, 0);
    bool single = true;
    for (const Run& run : runs_) single = ++run_count[run.section] == 1 && single;
    if (single) {
      for (const Run& run : runs_) ranges_[run.section] = {run.begin, run.end};
    } else {
      // Only the items of sections of several runs are copied out, each
      // section's runs one after the other; the rest close up in place and
      // the copied sections follow them.
      std::vector<std::size_t> length(sections, 0);
      for (const Run& run : runs_) {
        if (run_count[run.section] > 1) length[run.section] += run.end - run.begin;
      }
      std::size_t start = 0;
      for (std::size_t section = 0; section < sections; ++section) {
        if (run_count[section] < 2) continue;
        ranges_[section] = {start, start};
        start += length[section];
      }
      std::vector<Item> gathered(start);
      std::size_t kept = 0;
      for (const Run& run : runs_) {
        const auto from = items_.begin() + static_cast<std::ptrdiff_t>(run.begin);
        const auto to = items_.begin() + static_cast<std::ptrdiff_t>(run.end);
        Range& range = ranges_[run.section];
        if (run_count[run.section] > 1) {
          std::copy(from, to, gathered.begin() + static_cast<std::ptrdiff_t>(range.end));
          range.end += run.end - run.begin;
        } else {
          if (kept != run.begin) std::copy(from, to, items_.begin() + static_cast<std::ptrdiff_t>(kept));
          range = {kept, kept + (run.end - run.begin)};
          kept = range.end;
        }
      }
      std::copy(gathered.begin(), gathered.end(), items_.begin() + static_cast<std::ptrdiff_t>(kept));
      for (std::size_t section = 0; section < sections; ++section) {
        if (run_count[section] < 2) continue;
        ranges_[section].begin += kept;
        ranges_[section].end += kept;
      }
    }
    runs_.clear();
    runs_.shrink_to_fit();
  }
  // The grouped items of one section, [begin, end).
  Item* begin(std::uint32_t section) { return items_.data() + ranges_[section].begin; }
  Item* end(std::uint32_t section) { return items_.data() + ranges_[section].end; }
  const Item* begin(std::uint32_t section) const { return items_.data() + ranges_[section].begin; }
  const Item* end(std::uint32_t section) const { return items_.data() + ranges_[section].end; }
  // Every item, once grouped: each section's together.
  std::size_t size() const { return items_.size(); }
  const Item& operator[](std::size_t index) const { return items_[index]; }
  std::size_t IndexOf(const Item* item) const { return static_cast<std::size_t>(item - items_.data()); }

 private:
  struct Run {
    std::uint32_t section;
    std::size_t begin;
    std::size_t end;
  };
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Item> items_;
  std::vector<Run> runs_;
  std::vector<Range> ranges_;
};

// Filter ids by section, each section's ids in buckets by the high bits of
// their keyed hash, about one id per bucket, with a directory of where
// each bucket begins: a lookup reads the directory and the one bucket of
// its own section, and a miss compares no text.  The ids' bytes lie end to
// end in one buffer.
class IdsBySection {
 public:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  // Room for `ids` ids of `bytes` in all: address space, not memory,
  // until they are added.
  void Reserve(std::size_t ids, std::size_t bytes) {
    ids_.Reserve(ids);
    text_.Reserve(bytes);
  }
  // False when the ids outgrow what a span or a bucket can name.
  bool Add(std::uint32_t section, std::string_view id) {
    TextArena::Span span;
    if (ids_.size() >= kMostIds || !text_.Add(id, span)) return false;
    ids_.Add(section, {HashText(id), span});
    return true;
  }
  // Call once every id has been added, with the number of sections.
  void Group(std::size_t sections) {
    ids_.Group(sections);
    buckets_.assign(sections, Buckets{0, 0});
    std::size_t directory_size = 0;
    for (std::uint32_t section = 0; section < sections; ++section) {
      buckets_[section] = {directory_size, BucketBitsFor(Count(section))};
      directory_size += (std::size_t{1} << buckets_[section].bits) + 1;
    }
    directory_.assign(directory_size, 0);
    std::vector<std::uint32_t> next;
    for (std::uint32_t section = 0; section < sections; ++section) Bucket(section, next);
  }
  // Where `id` (whose HashText is `hash`) stands among the section's ids,
  // as an index into all of them; kAbsent when it is not there.
  std::size_t Find(std::uint32_t section, std::string_view id, std::uint64_t hash) const {
    const Buckets& buckets = buckets_[section];
    const std::uint32_t* directory = directory_.data() + buckets.start;
    const std::size_t bucket = BucketOf(hash, buckets.bits);
    const Id* first = ids_.begin(section);
    for (const Id *at = first + directory[bucket], *end = first + directory[bucket + 1]; at != end; ++at) {
      if (at->hash == hash && text_.View(at->span) == id) return ids_.IndexOf(at);
    }
    return kAbsent;
  }
  // Every id by index, once grouped.
  std::size_t size() const { return ids_.size(); }
  std::string_view IdAt(std::size_t index) const { return text_.View(ids_[index].span); }
  std::uint64_t HashAt(std::size_t index) const { return ids_[index].hash; }

  // For tests: the ids passed over before each id's own in its bucket,
  // summed over all ids; a keyed hash keeps it below the count for any ids.
  std::size_t Displacement() const {
    std::size_t passed = 0;
    for (std::uint32_t section = 0; section < buckets_.size(); ++section) {
      const std::uint32_t* directory = directory_.data() + buckets_[section].start;
      for (std::size_t b = 0; b < (std::size_t{1} << buckets_[section].bits); ++b) {
        const std::size_t in_bucket = directory[b + 1] - directory[b];
        passed += in_bucket > 1 ? in_bucket * (in_bucket - 1) / 2 : 0;
      }
    }
    return passed;
  }

 private:
  struct Id {
    std::uint64_t hash;
    TextArena::Span span;
  };
  struct Buckets {
    std::size_t start;  // in directory_
    unsigned bits;      // 2^bits buckets
  };
  // Bucket offsets within a section are 32 bits.
  static constexpr std::size_t kMostIds = 0xFFFFFFFFu;

  static std::size_t BucketOf(std::uint64_t hash, unsigned bits) {
    return bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits));
  }

  std::size_t Count(std::uint32_t section) const {
    return static_cast<std::size_t>(ids_.end(section) - ids_.begin(section));
  }
  // As many buckets as the smallest power of two that is at least `count`.
  static unsigned BucketBitsFor(std::size_t count) {
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < count) ++bits;
    return bits;
  }
  // Puts the section's ids in the order of their buckets, in place (one
  // counting pass, then each id swapped into its bucket), and fills its
  // directory.
  void Bucket(std::uint32_t section, std::vector<std::uint32_t>& next) {
    Id* ids = ids_.begin(section);
    const std::size_t count = Count(section);
    const unsigned bits = buckets_[section].bits;
    const std::size_t buckets = std::size_t{1} << bits;
    std::uint32_t* directory = directory_.data() + buckets_[section].start;
    const auto bucket_of = [bits](const Id& id) { return BucketOf(id.hash, bits); };
    for (std::size_t i = 0; i < count; ++i) ++directory[bucket_of(ids[i]) + 1];
    for (std::size_t b = 1; b <= buckets; ++b) directory[b] += directory[b - 1];
    if (bits == 0) return;
    next.assign(directory, directory + buckets);
    for (std::size_t b = 0; b < buckets; ++b) {
      while (next[b] < directory[b + 1]) {
        Id& here = ids[next[b]];
        const std::size_t home = bucket_of(here);
        if (home == b) {
          ++next[b];
        } else {
          std::swap(here, ids[next[home]++]);
        }
      }
    }
  }

  TextArena text_;
  ItemsBySection<Id> ids_;
  std::vector<Buckets> buckets_;           // by section
  std::vector<std::uint32_t> directory_;  // by section, where each bucket begins, and the end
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
  // The same for a name already upper-cased (UpperCaseInto).
  std::uint32_t FindFolded(std::string_view folded) const { return names_.FindFolded(folded); }
  std::uint32_t AddFolded(std::string_view folded) { return names_.AddFolded(folded); }
  // The number of distinct names.
  std::size_t size() const { return names_.size(); }
  // Room for `bytes` of source values and `values` values, so that neither
  // is copied as it grows.
  void Reserve(std::size_t bytes, std::size_t values) {
    source_text_.Reserve(bytes);
    values_.Reserve(values);
  }
  // Room for `ids` known ids of the target's sections, of `bytes` in all.
  void ReserveKnownIds(std::size_t ids, std::size_t bytes) { known_ids_.Reserve(ids, bytes); }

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

  bool AddKnownId(std::uint32_t section, std::string_view id) { return known_ids_.Add(section, id); }
  // Call once every known id has been added.
  void GroupKnownIds() { known_ids_.Group(names_.size()); }
  // `hash`: HashText of `id`.
  bool IsKnownId(std::uint32_t section, std::string_view id, std::uint64_t hash) const {
    return known_ids_.Find(section, id, hash) != IdsBySection::kAbsent;
  }

 private:
  CaselessNames names_;
  TextArena source_text_;
  ItemsBySection<TextArena::Span> values_;
  IdsBySection known_ids_;
};

}  // namespace zevrin
