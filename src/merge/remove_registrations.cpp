#include "merge/remove_registrations.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "files/content_digest.h"
#include "files/path_ops.h"
#include "ini/line_grammar.h"
#include "ini/section_ops.h"
#include "merge/registration_terms.h"
#include "merge/vendor_sections.h"
#include "platform/platform.h"
#include "text/text_hash.h"

namespace zevrin {
namespace {

bool NothingToRemove(RemovalReport& report) {
  report.nothing_to_remove = true;
  return false;
}

// What the source names, from its one read: each section name once
// (ignoring case), whether it is a vendor name, and for a foreign name the
// digest of each of its sections in source order; for a vendor name the
// filter ids of its entries, each with the removal's decision once made.
class ScannedSource {
 public:
  ScannedSource(const FilterCatalogue& catalogue, const StringList& selection) : selected_(catalogue, selection) {}

  bool Scan(LineReader& source, RemovalReport& report) {
    if (source.has_utf16_mark()) return report.Refuse(RegistrationReport::kUtf16Source);
    DigestSink sink;
    BufferedWriter digested(sink);
    VendorWordTest is_vendor;
    const LineParts parts;
    std::uint32_t foreign = CaselessNames::kNone;  // the foreign section being read
    std::uint32_t vendor = CaselessNames::kNone;   // the vendor section being read
    // Room for one vendor entry per 32 bytes of a source (about one per 90
    // in the sources measured, one per 55 where nearly every line is a
    // vendor entry) and 16 bytes of its id, capped so that a 32-bit
    // process keeps its address space: untouched, it is no memory.
    if (source.size() > 0) {
      const auto ids = static_cast<std::size_t>(std::min<long long>(source.size() / 32, 1 << 21));
      ids_.Reserve(ids, ids * 16);
    }
    bool fitted = true;
    auto end_section = [&] {
      if (foreign == CaselessNames::kNone) return;
      digested.Flush();
      // Chained per name: the sections of a name are met in order, in the
      // target as in the source.
      const std::uint32_t at = static_cast<std::uint32_t>(digests_.size());
      digests_.push_back({sink.Take(), kNoDigest});
      if (last_digest_[foreign] == kNoDigest) {
        first_digest_[foreign] = at;
      } else {
        digests_[last_digest_[foreign]].next = at;
      }
      last_digest_[foreign] = at;
      ++digest_count_[foreign];
    };
    int read = WalkSections(
        source, SectionUse{},
        [&](std::string_view name) {
          end_section();
          foreign = vendor = CaselessNames::kNone;
          const bool is_vendor_name = is_vendor(name);
          const std::uint32_t number = names_.AddFolded(is_vendor.folded());
          if (number == vendor_.size()) {
            // Only a log names the sections.
            if (report.detailed) spellings_.emplace_back(name);
            vendor_.push_back(is_vendor_name);
            first_digest_.push_back(kNoDigest);
            last_digest_.push_back(kNoDigest);
            digest_count_.push_back(0);
          }
          (vendor_[number] ? vendor : foreign) = number;
          return vendor_[number] ? SectionUse{.collect_keys = true} : SectionUse{.write = true};
        },
        &digested,
        [&](std::string_view, std::string_view value) { fitted = fitted && ids_.Add(vendor, parts.FilterIdOf(value)); });
    end_section();
    ids_.Group(vendor_.size());
    DecideAll();
    if (read != 1) return report.Refuse(RegistrationReport::kUnreadableSource, source.error_text());
    if (!fitted) return report.Refuse(RegistrationReport::kUnreadableSource, "its vendor sections are too large");
    return true;
  }

  std::uint32_t Find(std::string_view name) const { return names_.Find(name); }
  std::size_t size() const { return vendor_.size(); }
  bool IsVendor(std::uint32_t name) const { return vendor_[name]; }
  // For a detailed report only.
  const std::string& Spelling(std::uint32_t name) const { return spellings_[name]; }
  static constexpr std::uint32_t kNoDigest = 0xFFFFFFFFu;
  // The digests of a foreign name's sections in source order: the first,
  // and the one after each; kNoDigest past the last.
  std::uint32_t FirstDigest(std::uint32_t name) const { return first_digest_[name]; }
  std::uint32_t NextDigest(std::uint32_t at) const { return digests_[at].next; }
  const Digest& DigestAt(std::uint32_t at) const { return digests_[at].digest; }
  std::uint32_t DigestCount(std::uint32_t name) const { return digest_count_[name]; }
  const SelectedComponents& selected() const { return selected_; }

  // What becomes of a target entry with filter id `id` in a section of the
  // source's vendor name `name`; kSelected means it is removed.
  RemovalReport::VendorEntry::Why Decide(std::uint32_t name, std::string_view id) const {
    const std::size_t at = ids_.Find(name, id, HashText(id));
    if (at == IdsBySection::kAbsent) return RemovalReport::VendorEntry::kNotInSource;
    return static_cast<RemovalReport::VendorEntry::Why>(decided_[at]);
  }

 private:
  // Decides every id at once, after grouping.  The catalogue is asked in
  // batches, each in the order of its table, so that a large catalogue is
  // read from one end to the other rather than once at random for every id.
  void DecideAll() {
    const FilterCatalogue& catalogue = selected_.catalogue();
    const std::size_t batch = catalogue.AsksPerBatch();
    std::vector<FilterCatalogue::Ask> asks;
    std::vector<std::uint32_t> found;
    decided_.assign(ids_.size(), SelectedComponents::kUnknownId);
    asks.reserve(ids_.size() < batch ? ids_.size() : batch);
    for (std::size_t start = 0; start < ids_.size(); start += batch) {
      const std::size_t end = ids_.size() - start < batch ? ids_.size() : start + batch;
      asks.clear();
      for (std::size_t i = start; i < end; ++i) {
        asks.emplace_back(ids_.IdAt(i), ids_.HashAt(i), static_cast<std::uint32_t>(i - start));
      }
      catalogue.FindAll(asks, found);
      for (std::size_t k = 0; k < asks.size(); ++k) decided_[start + asks[k].index] = selected_.OfEntry(found[k]);
    }
  }

  SelectedComponents selected_;
  CaselessNames names_;
  std::vector<std::string> spellings_;
  std::vector<bool> vendor_;
  struct SectionDigest {
    Digest digest;
    std::uint32_t next;
  };
  std::vector<SectionDigest> digests_;
  std::vector<std::uint32_t> first_digest_;  // by name
  std::vector<std::uint32_t> last_digest_;   // by name, while scanning
  std::vector<std::uint32_t> digest_count_;  // by name
  // The filter ids of the vendor entries by name, and the decision on each.
  IdsBySection ids_;
  std::vector<SelectedComponents::Verdict> decided_;
};

// What becomes of each target section that the source names.
struct Plan {
  enum VendorFate : std::uint8_t { kStays, kRewritten, kGone };
  std::vector<bool> foreign_removed;  // by source name
  std::vector<VendorFate> vendor;     // per vendor section the source names, in target order
  std::vector<std::size_t> first_entry;  // of each of those sections, in `removed`
  std::vector<bool> removed;             // per entry of those sections, in target order
  std::vector<std::uint32_t> headers;    // the source name of each target header, or kNone
  bool removes_any = false;
};

// The first read of the target: which foreign names go, and the fate of
// each vendor section the source names.
bool DecidePlan(LineReader& target, ScannedSource& scanned, Plan& plan, RemovalReport& report) {
  const LineParts parts;
  DigestSink sink;
  BufferedWriter digested(sink);
  std::vector<std::uint32_t> seen(scanned.size(), 0);  // target sections per foreign name
  std::vector<std::uint32_t> next_digest(scanned.size());  // the source section to compare with next
  for (std::uint32_t name = 0; name < scanned.size(); ++name) next_digest[name] = scanned.FirstDigest(name);
  std::vector<bool> changed(scanned.size(), false);
  std::uint32_t current = CaselessNames::kNone;
  std::size_t entries = 0;
  std::size_t removed = 0;
  auto end_section = [&] {
    if (current == CaselessNames::kNone) return;
    if (!scanned.IsVendor(current)) {
      digested.Flush();
      const Digest digest = sink.Take();
      ++seen[current];
      std::uint32_t& expected = next_digest[current];
      if (expected == ScannedSource::kNoDigest || !(scanned.DigestAt(expected) == digest)) {
        changed[current] = true;
      } else {
        expected = scanned.NextDigest(expected);
      }
    } else {
      plan.vendor.push_back(removed == entries ? Plan::kGone : removed > 0 ? Plan::kRewritten : Plan::kStays);
    }
    current = CaselessNames::kNone;
  };
  int read = WalkSections(
      target, SectionUse{},
      [&](std::string_view name) {
        end_section();
        current = scanned.Find(name);
        plan.headers.push_back(current);
        if (current == CaselessNames::kNone) return SectionUse{};
        if (!scanned.IsVendor(current)) return SectionUse{.write = true};
        entries = removed = 0;
        plan.first_entry.push_back(plan.removed.size());
        report.Noting([&] { report.vendor_names.emplace_back(name); });
        return SectionUse{.collect_keys = true};
      },
      &digested,
      [&](std::string_view, std::string_view value) {
        const std::string_view id = parts.FilterIdOf(value);
        const auto why = scanned.Decide(current, id);
        ++entries;
        if (why == RemovalReport::VendorEntry::kSelected) ++removed;
        plan.removed.push_back(why == RemovalReport::VendorEntry::kSelected);
        report.Noting([&] {
          RemovalReport::VendorEntry entry;
          entry.section = static_cast<std::uint32_t>(report.vendor_names.size() - 1);
          entry.filter_id.assign(id);
          entry.why = why;
          if (why == RemovalReport::VendorEntry::kSelected || why == RemovalReport::VendorEntry::kNotSelected) {
            entry.component = scanned.selected().ComponentName(id);
          }
          report.entries.push_back(std::move(entry));
        });
      });
  end_section();
  if (read != 1) return report.Refuse(RegistrationReport::kUnreadableTarget, target.error_text());

  plan.foreign_removed.assign(scanned.size(), false);
  for (std::uint32_t name = 0; name < scanned.size(); ++name) {
    if (scanned.IsVendor(name)) continue;
    const bool all_there = seen[name] == scanned.DigestCount(name);
    plan.foreign_removed[name] = seen[name] > 0 && all_there && !changed[name];
    plan.removes_any = plan.removes_any || plan.foreign_removed[name];
    if (report.detailed) {
      report.foreign.push_back({scanned.Spelling(name), seen[name] == 0 ? RemovalReport::ForeignSection::kNotInTarget
                                                      : plan.foreign_removed[name]
                                                          ? RemovalReport::ForeignSection::kRemoved
                                                          : RemovalReport::ForeignSection::kChanged});
    }
  }
  for (auto fate : plan.vendor) plan.removes_any = plan.removes_any || fate != Plan::kStays;
  return true;
}

// The second read of the target, writing what remains by the plan.
bool WriteRemaining(LineReader& target, const ScannedSource& scanned, const Plan& plan, BufferedWriter& out,
                    RemovalReport& report) {
  if (target.has_utf8_mark()) out.Write(kUtf8Mark);
  const LineParts parts;
  std::size_t header_index = 0;
  std::size_t vendor_index = 0;
  bool rewriting = false;
  std::size_t next_entry = 0;  // in plan.removed
  FilterNumbering numbering;
  auto end_rewritten = [&] {
    if (!rewriting) return;
    WriteLine(out, "");
    rewriting = false;
  };
  int read = WalkSections(
      target, SectionUse{.write = true},
      [&](std::string_view, std::string_view line) {
        end_rewritten();
        // The first read found each header's name; past its list only if
        // the file changed between the reads, which the lock rules out for
        // other runs: then what follows stays.
        const std::uint32_t number =
            header_index < plan.headers.size() ? plan.headers[header_index++] : CaselessNames::kNone;
        if (number == CaselessNames::kNone) return SectionUse{.write = true};
        if (!scanned.IsVendor(number)) return SectionUse{.write = !plan.foreign_removed[number]};
        const bool planned = vendor_index < plan.vendor.size();
        const Plan::VendorFate fate = planned ? plan.vendor[vendor_index] : Plan::kStays;
        if (planned) next_entry = plan.first_entry[vendor_index];
        ++vendor_index;
        if (fate != Plan::kRewritten) return SectionUse{.write = fate == Plan::kStays};
        WriteLine(out, line);
        rewriting = true;
        numbering.Restart();
        return SectionUse{.collect_keys = true};
      },
      &out,
      [&](std::string_view, std::string_view value) {
        const bool removed = next_entry < plan.removed.size() && plan.removed[next_entry];
        ++next_entry;
        if (!removed) numbering.Write(out, value);
      });
  end_rewritten();
  return read == 1 || report.Refuse(RegistrationReport::kUnreadableTarget, target.error_text());
}

// What the folder that is to hold the target is: kNotRegular (or kOk) when
// it is there, kMissing when it is not (so the target is missing too), or
// why it could not be told.  Asked of the folder itself ("\." after it),
// which no system opens as a file, so that nothing is opened, and no folder
// made, before the removal knows that the target is there.
platform::Opened ExamineFolder(const std::string& target) {
  std::string folder = DirectoryOf(target);
  // Windows also takes "/" for a separator; it is never a trail byte.
  const std::size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > folder.size()) folder = target.substr(0, slash);
  if (folder.empty()) {
    platform::Opened here;
    here.status = platform::Status::kNotRegular;
    return here;
  }
  return platform::CurrentEnv().Open(folder + "\\.", platform::OpenMode::kRead);
}

}  // namespace

int RemoveRegistrations(LineReader& source, const std::string& target, const FilterCatalogue& catalogue,
                        const StringList& selection, RemovalReport* report) {
  RemovalReport local;
  RemovalReport& out_report = report ? *report : local;
  if (!out_report.SourceOpened(source)) return 0;
  ScannedSource scanned(catalogue, selection);
  if (!scanned.Scan(source, out_report)) return 0;
  const platform::Opened folder = target.empty() ? platform::Opened{} : ExamineFolder(target);
  if (target.empty() || folder.status == platform::Status::kMissing) {
    out_report.target_missing = true;
    return NothingToRemove(out_report);
  }
  // A folder that cannot be examined may be missing: making it would
  // create what a removal never creates.
  if (folder.status != platform::Status::kNotRegular && folder.status != platform::Status::kOk) {
    out_report.Refuse(RegistrationReport::kUnreadableTarget, folder.error);
    return 0;
  }
  // The plan holds only for the bytes it was made from: a target saved in
  // place by someone else between the two reads (the filter manager holds
  // no lock of ours) is read again from the start, a few times at most.
  constexpr int kReadings = 3;
  const bool detailed = out_report.detailed;
  int replaced = 0;
  for (int reading = 1; reading <= kReadings; ++reading) {
    if (reading > 1) {
      out_report = RemovalReport();
      out_report.detailed = detailed;
    }
    replaced = RewriteFile(
        target,
        [&](platform::Opened& current, platform::Replacement&, BufferedWriter& out) {
          if (!current) {
            out_report.target_missing = true;
            return NothingToRemove(out_report);
          }
          auto digesting = std::make_unique<DigestingFile>(std::move(current.file));
          DigestingFile& read = *digesting;
          current.file = std::move(digesting);
          LineReader reader(std::move(current));
          if (reader.has_utf16_mark()) return out_report.Refuse(RegistrationReport::kUtf16Target);
          Plan plan;
          if (!DecidePlan(reader, scanned, plan, out_report)) return false;
          if (!plan.removes_any) return NothingToRemove(out_report);
          if (!reader.Rewind()) return out_report.Refuse(RegistrationReport::kUnreadableTarget, reader.error_text());
          if (!WriteRemaining(reader, scanned, plan, out, out_report)) return false;
          if (!(read.Current() == read.Previous())) return out_report.Refuse(RegistrationReport::kChangedTarget);
          return true;
        },
        &out_report.rewrite);
    if (!replaced && out_report.rewrite.changed) out_report.Refuse(RegistrationReport::kChangedTarget);
    if (replaced || out_report.reason != RegistrationReport::kChangedTarget) break;
  }
  if (!out_report.nothing_to_remove) out_report.ExplainRewrite(replaced);
  return replaced;
}

int RemoveRegistrations(const std::string& source, const std::string& target, const FilterCatalogue& catalogue,
                        const StringList& selection, RemovalReport* report) {
  LineReader reader(source);
  return RemoveRegistrations(reader, target, catalogue, selection, report);
}

}  // namespace zevrin
