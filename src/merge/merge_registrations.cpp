#include "merge/merge_registrations.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "files/content_digest.h"
#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "ini/section_ops.h"
#include "merge/registration_terms.h"
#include "merge/vendor_sections.h"

namespace zevrin {
namespace {

// What the source holds: its section names split into vendor and foreign
// sections, in source order and one entry per header, and the values of
// the vendor sections' key lines that are held in memory.  A source that
// can be read again gets its values from its second read; one that is
// mostly vendor sections (`streamed`) holds only the values of a name that
// heads several sections (each of its sections is written with all of
// them), and the others are read when they are written, a third time.
// Each later read must see the source that the first one saw: the digests
// of the foreign sections, of the vendor header lines and of each held
// section's lines tell it.
struct SourceSections {
  StringList vendor;
  std::vector<std::uint32_t> vendor_numbers;  // of each vendor header's name, in `sections`
  SectionNameSet foreign_names;
  VendorSections sections;
  std::vector<unsigned char> held;  // by name's number: its values are in `sections`
  bool streamed = false;             // the other values are read when written
  Digest vendor_headers;             // of the first read, when the source is read again
  std::vector<Digest> held_digests;  // each held section's, in source order
};

// The digest of the lines that a walk writes into writer() (a section's
// SectionUse::out) since the last Take.
class LineDigest {
 public:
  BufferedWriter* writer() { return &writer_; }
  // The digest of the lines written since the last Take.
  Digest Take() {
    writer_.Flush();
    return sink_.Take();
  }

 private:
  DigestSink sink_;
  // Blocks of lines go straight to the digest; single lines are gathered.
  BufferedWriter writer_{sink_, 4096};
};

// Room for the vendor values of `source`, which are at most its bytes.
// Reserving it spares copying as they grow; it is address space, not
// memory, until written, and capped so that a 32-bit process keeps its
// space.
constexpr long long kMostReserved = 64LL << 20;
void ReserveValues(const LineReader& source, SourceSections& found) {
  if (source.size() <= 0) return;
  const auto bytes = static_cast<std::size_t>(source.size() < kMostReserved ? source.size() : kMostReserved);
  // Room for a value per 16 bytes of the source, more than usual files
  // hold; room beyond what is used costs address space only.
  found.sections.Reserve(bytes, bytes / 16);
}

// One read of the source.  When the source cannot be read again (a pipe),
// its foreign sections are also written to `spool` as they pass, and the
// values of its vendor sections are held; when it can (`reread`), only the
// vendor header lines are digested.
bool ScanSource(LineReader& source, SourceSections& found, BufferedWriter* spool, bool reread,
                MergeReport& report) {
  if (source.has_utf16_mark()) return report.Refuse(MergeReport::kUtf16Source);
  if (!reread) ReserveValues(source, found);
  if (source.size() > 0) {
    const auto bytes = static_cast<std::size_t>(source.size() < kMostReserved ? source.size() : kMostReserved);
    // Room for a foreign section's name per 64 bytes, its bytes an eighth
    // of the source's.
    found.foreign_names.Reserve(bytes / 64, bytes / 8);
  }
  VendorWordTest is_vendor;
  std::uint32_t current = VendorSections::kNone;
  bool fitted = true;
  LineDigest headers;
  int read = WalkSections(
      source, SectionUse{},
      [&](std::string_view name, std::string_view line) {
        if (is_vendor(name)) {
          found.vendor.emplace_back(name);
          current = found.sections.AddFolded(is_vendor.folded());
          found.vendor_numbers.push_back(current);
          if (!reread) return SectionUse{.collect_keys = true};
          WriteLine(*headers.writer(), line);
          return SectionUse{};
        }
        found.foreign_names.AddFolded(is_vendor.folded());
        if (report.detailed) report.NoteForeignSection(name);
        current = VendorSections::kNone;
        return SectionUse{.write = spool != nullptr};
      },
      spool, [&](std::string_view, std::string_view value) {
        fitted = fitted && found.sections.AddSourceValue(current, value);
      });
  found.held.assign(found.sections.size(), 1);
  if (reread) {
    found.vendor_headers = headers.Take();
  } else {
    found.sections.GroupSourceValues();
  }
  if (read != 1) return report.Refuse(MergeReport::kUnreadableSource, source.error_text());
  if (!fitted) return report.Refuse(MergeReport::kUnreadableSource, "its vendor sections are too large");
  return true;
}

// The target without every section the source names, noting the filter ids
// that its sections of the source's vendor names carry.  A missing target
// has nothing to keep.
bool KeepTargetLines(platform::Opened& current, SourceSections& found, BufferedWriter& out,
                     MergeReport& report) {
  if (!current) {
    found.sections.GroupKnownIds();
    return true;
  }
  LineReader target(std::move(current));
  if (target.has_utf16_mark()) return report.Refuse(MergeReport::kUtf16Target);
  if (target.has_utf8_mark()) out.Write(kUtf8Mark);
  // Room for the known ids and their bytes (an id per 32 bytes of the
  // target, more than a vendor-heavy target of 50-byte key lines holds,
  // 16 bytes each), as for the source's values: address space, capped,
  // until they are added, so that they are never copied as they grow.
  if (target.size() > 0) {
    const std::size_t ids =
        static_cast<std::size_t>(target.size() < kMostReserved ? target.size() : kMostReserved) / 32;
    found.sections.ReserveKnownIds(ids, ids * 16);
  }
  VendorWordTest is_vendor;
  const LineParts parts;
  std::uint32_t section = VendorSections::kNone;
  bool fitted = true;
  SectionNameSet replaced_names;  // for the report
  int read = WalkSections(
      target, SectionUse{.write = true},
      [&](std::string_view name) {
        if (is_vendor(name)) {
          section = found.sections.FindFolded(is_vendor.folded());
          return section == VendorSections::kNone ? SectionUse{.write = true} : SectionUse{.collect_keys = true};
        }
        bool replaced = found.foreign_names.ContainsFolded(is_vendor.folded());
        if (replaced && report.detailed) replaced_names.Add(name);
        return SectionUse{.write = !replaced};
      },
      &out, [&](std::string_view, std::string_view value) {
        fitted = fitted && found.sections.AddKnownId(section, parts.FilterIdOf(value));
      });
  found.sections.GroupKnownIds();
  for (auto& entry : report.foreign) entry.target_had_it = replaced_names.Contains(entry.name);
  if (read != 1) return report.Refuse(MergeReport::kUnreadableTarget, target.error_text());
  if (!fitted) return report.Refuse(MergeReport::kUnreadableTarget, "its vendor sections are too large");
  return true;
}

// Whether a source that can be read again is streamed: when at most a
// quarter of its bytes are foreign sections (`foreign`, their bytes as
// copied).  A further read, which digests the foreign sections once
// more, costs about what holding the values of a source of half foreign
// sections spares; the more vendor values, the more memory and time it
// spares.  A streamed source holds the values of a name that heads
// several sections only.
void Stream(const LineReader& source, long long foreign, SourceSections& found) {
  found.streamed = source.size() > 0 && foreign <= source.size() / 4;
  if (!found.streamed) return;
  std::vector<std::uint32_t> count(found.sections.size(), 0);
  for (std::uint32_t number : found.vendor_numbers) ++count[number];
  for (std::size_t number = 0; number < count.size(); ++number) found.held[number] = count[number] > 1;
}

// The source's foreign sections, line for line, from a second read of the
// source.  Every header of the source without the vendor word is one of
// them, so copying needs no lookup.  They must be the bytes that the first
// read saw (`first`): the target's lines were kept by the names it found.
// The vendor values that are held come from this read (for a streamed
// source, with the digest of each held section), under vendor headers
// that must be those the first read saw.
bool CopyForeignSections(LineReader& source, const Digest& first, SourceSections& found, BufferedWriter& out,
                         MergeReport& report) {
  if (!source.Rewind()) return report.Refuse(MergeReport::kUnreadableSource, source.error_text());
  if (!found.streamed) ReserveValues(source, found);
  VendorWordTest is_vendor;
  DigestSink copied;
  LineDigest headers;
  LineDigest held;
  bool holding = false;
  std::size_t met = 0;  // vendor headers
  bool counted = true;
  std::uint32_t current = VendorSections::kNone;
  bool fitted = true;
  out.Tee(&copied);
  int read = WalkSections(
      source, SectionUse{},
      [&](std::string_view name, std::string_view line) {
        if (holding) found.held_digests.push_back(held.Take());
        holding = false;
        if (!is_vendor(name)) return SectionUse{.write = true};
        WriteLine(*headers.writer(), line);
        if (met == found.vendor_numbers.size()) {
          counted = false;
          return SectionUse{};
        }
        current = found.vendor_numbers[met++];
        if (!found.held[current]) return SectionUse{};
        if (!found.streamed) return SectionUse{.collect_keys = true};
        holding = true;
        return SectionUse{.write = true, .collect_keys = true, .out = held.writer()};
      },
      &out, [&](std::string_view, std::string_view value) {
        fitted = fitted && found.sections.AddSourceValue(current, value);
      });
  if (holding) found.held_digests.push_back(held.Take());
  out.Tee(nullptr);
  found.sections.GroupSourceValues();
  if (read != 1) return report.Refuse(MergeReport::kUnreadableSource, source.error_text());
  if (!fitted) return report.Refuse(MergeReport::kUnreadableSource, "its vendor sections are too large");
  return (copied.Take() == first && counted && met == found.vendor_numbers.size() &&
          headers.Take() == found.vendor_headers) ||
         report.Refuse(MergeReport::kChangedSource);
}

bool CopySpool(platform::File& spool, BufferedWriter& out) {
  if (!spool.Rewind()) return false;
  std::vector<char> block(BufferedWriter::kCapacity);
  for (;;) {
    long got = spool.Read(block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) return true;
    out.Write(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

enum : unsigned char { kDropped = 0, kKnown = 1, kSelected = 2 };

// Whether each held source value of the vendor sections is kept, decided
// once per stored value (a name that heads k sections is rebuilt k times
// from the same values): kept when its filter id is known to the target's
// section of that name, or when the catalogue maps it to a selected
// component.  The catalogue is asked for the other ids in batches, each
// looked up in the order of the catalogue's table, so that a large
// catalogue is read from one end to the other rather than once at random
// for every id.
class VendorDecisions {
 public:
  VendorDecisions(SourceSections& found, const std::vector<std::uint32_t>& sections,
                  SelectedComponents& selected)
      : catalogue_(selected.catalogue()), selected_(selected) {
    const LineParts parts;
    std::uint32_t most = 0;
    for (std::uint32_t section : sections) most = section + 1 > most ? section + 1 : most;
    start_.assign(most, kUnset);
    std::size_t total = 0;
    for (std::uint32_t section : sections) {
      if (start_[section] != kUnset) continue;
      start_[section] = total;
      total += found.sections.SourceValueCount(section);
    }
    decided_.reserve(total);
    batch_ = catalogue_.AsksPerBatch();
    asks_.reserve(total < batch_ ? total : batch_);
    for (std::uint32_t section : sections) {
      if (start_[section] != decided_.size()) continue;  // a section met again
      found.sections.ForEachSourceValue(section, [&](std::string_view value) {
        const std::string_view id = parts.FilterIdOf(value);
        const std::uint64_t hash = HashText(id);
        const bool known = found.sections.IsKnownId(section, id, hash);
        if (!known) asks_.emplace_back(id, hash, static_cast<std::uint32_t>(decided_.size() - batch_start_));
        decided_.push_back(known ? kKnown : kDropped);
        if (asks_.size() == batch_) Ask();
      });
    }
    Ask();
  }
  unsigned char Of(std::uint32_t section, std::size_t value) const { return decided_[start_[section] + value]; }

 private:
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

  void Ask() {
    catalogue_.FindAll(asks_, found_, &components_);
    for (std::size_t i = 0; i < asks_.size(); ++i) {
      if (components_[i] != FilterCatalogue::kNone && selected_.IsSelected(components_[i])) {
        decided_[batch_start_ + asks_[i].index] = kSelected;
      }
    }
    asks_.clear();
    batch_start_ = decided_.size();
  }

  const FilterCatalogue& catalogue_;
  SelectedComponents& selected_;
  std::vector<std::size_t> start_;  // by section: where its values' decisions begin
  std::vector<unsigned char> decided_;
  std::vector<FilterCatalogue::Ask> asks_;  // index: the value's, from batch_start_
  std::vector<std::uint32_t> found_;
  std::vector<std::uint32_t> components_;  // of found_
  std::size_t batch_start_ = 0;
  std::size_t batch_ = 0;  // asks per FindAll
};

// The rebuilt vendor sections, in source order: each header's name, then
// the entries kept, renumbered, then an empty line.  A section whose name
// heads several sections is written whole from the held values
// (WriteHeld); any other is written from its values as they are read
// again (Begin, then Add for each).  Those are gathered, a copy of each
// in one reused buffer, until the catalogue has as many ids to look up as
// one FindAll takes, then decided as VendorDecisions decides and written.
class VendorWriter {
 public:
  VendorWriter(SourceSections& found, SelectedComponents& selected, BufferedWriter& out, MergeReport& report)
      : found_(found),
        selected_(selected),
        out_(out),
        report_(report),
        held_(found, HeldHeaders(found), selected),
        batch_(selected.catalogue().AsksPerBatch()) {}

  void WriteHeld(std::size_t header) {
    Flush();
    EndSection();
    const std::uint32_t section = found_.vendor_numbers[header];
    StartSection(header);
    std::size_t index = 0;
    found_.sections.ForEachSourceValue(section, [&](std::string_view value) {
      Entry(value, held_.Of(section, index++));
    });
    EndSection();
  }
  void Begin(std::size_t header) {
    items_.push_back({header, kHeader});
    decided_.push_back(kDropped);
    section_ = found_.vendor_numbers[header];
  }
  void Add(std::string_view value) {
    if (buffer_.size() + value.size() > buffer_.capacity() || items_.size() >= kMostItems) Flush();
    if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
    const std::size_t at = buffer_.size();
    buffer_.append(value);  // may grow the buffer only when no ask is pending
    const std::string_view id = parts_.FilterIdOf(std::string_view(buffer_).substr(at));
    const std::uint64_t hash = HashText(id);
    const bool known = found_.sections.IsKnownId(section_, id, hash);
    if (!known) asks_.emplace_back(id, hash, static_cast<std::uint32_t>(items_.size()));
    items_.push_back({at, value.size()});
    decided_.push_back(known ? kKnown : kDropped);
    if (asks_.size() == batch_) Flush();
  }
  void Finish() {
    Flush();
    EndSection();
  }

 private:
  struct Item {
    std::size_t at;      // in buffer_; for a header, its number among the vendor headers
    std::size_t length;  // kHeader for a header
  };
  static constexpr std::size_t kHeader = static_cast<std::size_t>(-1);
  // Values gathered at most: room for the asks of a batch of ids of which
  // about half are known, in a buffer that the processor's outer cache
  // holds; one longer value gets a buffer of its size.
  static constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMostItems = std::size_t{1} << 20;

  static std::vector<std::uint32_t> HeldHeaders(const SourceSections& found) {
    std::vector<std::uint32_t> held;
    for (std::uint32_t number : found.vendor_numbers) {
      if (found.held[number]) held.push_back(number);
    }
    return held;
  }

  void StartSection(std::size_t header) {
    const std::string& name = found_.vendor[header];
    noted_ = report_.detailed && report_.BeginVendorSection(found_.vendor_numbers[header], name);
    WriteLine(out_, "[" + name + "]");
    numbering_.Restart();
    open_ = true;
  }
  void EndSection() {
    if (open_) WriteLine(out_, "");
    open_ = false;
  }
  void Entry(std::string_view value, unsigned char decided) {
    if (noted_ && report_.detailed) report_.NoteEntry(parts_.FilterIdOf(value), decided == kKnown, selected_);
    if (decided != kDropped) numbering_.Write(out_, value);
  }
  void Flush() {
    if (!asks_.empty()) {
      selected_.catalogue().FindAll(asks_, entries_, &components_);
      for (std::size_t i = 0; i < asks_.size(); ++i) {
        if (components_[i] != FilterCatalogue::kNone && selected_.IsSelected(components_[i])) {
          decided_[asks_[i].index] = kSelected;
        }
      }
      asks_.clear();
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      if (item.length == kHeader) {
        EndSection();
        StartSection(item.at);
      } else {
        Entry(std::string_view(buffer_).substr(item.at, item.length), decided_[i]);
      }
    }
    items_.clear();
    decided_.clear();
    buffer_.clear();
  }

  SourceSections& found_;
  SelectedComponents& selected_;
  BufferedWriter& out_;
  MergeReport& report_;
  const LineParts parts_;
  const VendorDecisions held_;
  const std::size_t batch_;  // asks per FindAll
  std::string buffer_;
  std::vector<Item> items_;
  std::vector<unsigned char> decided_;        // of items_
  std::vector<FilterCatalogue::Ask> asks_;  // index: in items_
  std::vector<std::uint32_t> entries_;
  std::vector<std::uint32_t> components_;  // of entries_
  std::uint32_t section_ = VendorSections::kNone;  // of the values being added
  FilterNumbering numbering_;
  bool open_ = false;
  bool noted_ = false;
};

// The rebuilt vendor sections of a source read once, from the values held.
void WriteVendorSections(SourceSections& found, const FilterCatalogue& catalogue, const StringList& selection,
                         BufferedWriter& out, MergeReport& report) {
  SelectedComponents selected(catalogue, selection);
  VendorWriter writer(found, selected, out, report);
  for (std::size_t header = 0; header < found.vendor.size(); ++header) writer.WriteHeld(header);
  writer.Finish();
}

// The rebuilt vendor sections from a further read of the source, which
// must be the source that the reads before saw: the same foreign sections
// (`first`), by which the target's lines were kept and which are copied
// already, the same vendor headers, whose names the target's lines were
// kept by too, and the same sections of the names whose values are held.
// Then the result is the merge of the source as this read sees it.
bool WriteVendorSectionsAgain(LineReader& source, const Digest& first, SourceSections& found,
                              const FilterCatalogue& catalogue, const StringList& selection, BufferedWriter& out,
                              MergeReport& report) {
  if (!source.Rewind()) return report.Refuse(MergeReport::kUnreadableSource, source.error_text());
  SelectedComponents selected(catalogue, selection);
  VendorWriter writer(found, selected, out, report);
  VendorWordTest is_vendor;
  LineDigest foreign;
  LineDigest headers;
  LineDigest held;
  bool holding = false;
  std::size_t header = 0;  // vendor headers met
  std::size_t held_met = 0;
  bool same = true;
  int read = WalkSections(
      source, SectionUse{},
      [&](std::string_view name, std::string_view line) {
        if (holding) same = same && held.Take() == found.held_digests[held_met - 1];
        holding = false;
        if (!is_vendor(name)) return SectionUse{.write = true, .out = foreign.writer()};
        WriteLine(*headers.writer(), line);
        if (header == found.vendor_numbers.size()) {
          same = false;
          return SectionUse{};
        }
        const std::uint32_t number = found.vendor_numbers[header];
        if (found.held[number]) {
          writer.WriteHeld(header++);
          if (held_met == found.held_digests.size()) {
            same = false;
            return SectionUse{};
          }
          ++held_met;
          holding = true;
          return SectionUse{.write = true, .out = held.writer()};
        }
        writer.Begin(header++);
        return SectionUse{.collect_keys = true};
      },
      nullptr, [&](std::string_view, std::string_view value) { writer.Add(value); });
  if (holding) same = same && held.Take() == found.held_digests[held_met - 1];
  writer.Finish();
  if (read != 1) return report.Refuse(MergeReport::kUnreadableSource, source.error_text());
  same = same && header == found.vendor_numbers.size() && held_met == found.held_digests.size() &&
         foreign.Take() == first && headers.Take() == found.vendor_headers;
  return same || report.Refuse(MergeReport::kChangedSource);
}

}  // namespace

void MergeReport::NoteForeignSection(std::string_view name) {
  Noting([&] { foreign.push_back({.name = std::string(name)}); });
}

bool MergeReport::BeginVendorSection(std::uint32_t id, const std::string& name) {
  bool fresh = false;
  Noting([&] {
    fresh = noted_sections_.try_emplace(id, static_cast<std::uint32_t>(vendor_names.size())).second;
    if (fresh) vendor_names.push_back(name);
  });
  return fresh && detailed;
}

void MergeReport::NoteEntry(std::string_view filter_id, bool known, SelectedComponents& selected) {
  Noting([&] {
    VendorEntry entry;
    entry.section = static_cast<std::uint32_t>(vendor_names.size() - 1);
    entry.filter_id.assign(filter_id);
    entry.component = selected.ComponentName(filter_id);
    if (known) {
      entry.why = VendorEntry::kKnownToTarget;
    } else if (!entry.component) {
      entry.why = VendorEntry::kUnknownId;
    } else {
      entry.why = selected.OfId(filter_id) == SelectedComponents::kSelected ? VendorEntry::kSelected
                                                                            : VendorEntry::kNotSelected;
    }
    entries.push_back(std::move(entry));
  });
}

int MergeRegistrations(LineReader& source, const std::string& target, const FilterCatalogue& catalogue,
                       const StringList& selection, MergeReport* report) {
  MergeReport local;
  MergeReport& out_report = report ? *report : local;
  if (!out_report.SourceOpened(source)) return 0;
  // Read twice where the source allows it; spool its foreign sections once
  // where it does not.  A source whose second read differs from its first
  // (written to meanwhile), or a target that someone else saved while the
  // run made its new version, is read again from the start, a few times at
  // most.
  const bool reread = source.Rewind();
  constexpr int kReadings = 3;
  const bool detailed = out_report.detailed;
  int replaced = 0;
  for (int reading = 1; reading <= kReadings; ++reading) {
    if (reading > 1) {
      // A source that cannot be read again (a pipe) ends here: the last
      // attempt's report says what changed.
      if (!source.Rewind()) break;
      out_report = MergeReport();
      out_report.detailed = detailed;
    }
    replaced = RewriteFile(
        target,
        [&](platform::Opened& current, platform::Replacement& replacement, BufferedWriter& out) {
          SourceSections found;
          platform::Opened spool;
          std::unique_ptr<BufferedWriter> spool_writer;
          // On a second read, the first one's foreign sections as a digest.
          DigestSink first_sink;
          if (!reread) {
            spool = ReserveScratchFile(replacement);
            if (!spool) return out_report.Refuse(MergeReport::kNotWritten, "no scratch file could be created");
            spool_writer = std::make_unique<BufferedWriter>(*spool);
          } else {
            spool_writer = std::make_unique<BufferedWriter>(first_sink);
          }
          if (!ScanSource(source, found, spool_writer.get(), reread, out_report)) return false;
          if (!spool_writer->Flush()) {
            return out_report.Refuse(MergeReport::kNotWritten, "the scratch file could not be written");
          }
          const Digest first = first_sink.Take();
          if (reread) Stream(source, spool_writer->handed(), found);
          if (!KeepTargetLines(current, found, out, out_report)) return false;
          if (reread ? !CopyForeignSections(source, first, found, out, out_report) : !CopySpool(*spool, out)) {
            if (out_report.reason == MergeReport::kNone) {
              out_report.Refuse(MergeReport::kNotWritten, "the scratch file could not be read");
            }
            return false;
          }
          if (found.streamed) {
            return WriteVendorSectionsAgain(source, first, found, catalogue, selection, out, out_report);
          }
          WriteVendorSections(found, catalogue, selection, out, out_report);
          return true;
        },
        &out_report.rewrite);
    if (!replaced && out_report.rewrite.changed) out_report.Refuse(MergeReport::kChangedTarget);
    if (replaced ||
        (out_report.reason != MergeReport::kChangedSource && out_report.reason != MergeReport::kChangedTarget)) {
      break;
    }
  }
  out_report.ExplainRewrite(replaced);
  return replaced;
}

int MergeRegistrations(const std::string& source, const std::string& target, const FilterCatalogue& catalogue,
                       const StringList& selection, MergeReport* report) {
  LineReader reader(source);
  return MergeRegistrations(reader, target, catalogue, selection, report);
}

}  // namespace zevrin
