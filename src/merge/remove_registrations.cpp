#include "merge/remove_registrations.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "files/path_ops.h"
#include "ini/line_grammar.h"
#include "ini/section_ops.h"
#include "merge/registration_terms.h"
#include "platform/platform.h"

namespace zevrin {
namespace {

// A 128-bit digest of the bytes of one section's lines as a walk writes
// them (each line and CR LF, which no line holds: the bytes name the lines
// exactly).  It stands in for the lines, which a removal does not hold.
struct Digest {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const Digest&) const = default;
};

// A sink for a walk's output that keeps only the digest of what it got.
class DigestSink final : public platform::File {
 public:
  long Read(char*, std::size_t) override { return -1; }
  bool Write(const char* data, std::size_t size) override {
    bytes_ += size;
    if (tail_size_ > 0) {
      while (size > 0 && tail_size_ < 8) {
        tail_[tail_size_++] = static_cast<unsigned char>(*data++);
        --size;
      }
      if (tail_size_ < 8) return true;
      Mix(Word(tail_));
      tail_size_ = 0;
    }
    for (; size >= 8; data += 8, size -= 8) Mix(Word(reinterpret_cast<const unsigned char*>(data)));
    std::memcpy(tail_, data, size);
    tail_size_ = size;
    return true;
  }
  bool Flush() override { return true; }
  bool Sync() override { return true; }
  bool Close() override { return true; }
  bool Rewind() override { return false; }

  // The digest of everything written since the last Take.
  Digest Take() {
    unsigned char last[8] = {};
    std::memcpy(last, tail_, tail_size_);
    Mix(Word(last));
    Digest digest{Finish(a_ ^ bytes_), Finish(b_ + bytes_ * kB)};
    a_ = kSeedA;
    b_ = kSeedB;
    bytes_ = 0;
    tail_size_ = 0;
    return digest;
  }

 private:
  static constexpr std::uint64_t kA = 0x9E3779B97F4A7C15ull;
  static constexpr std::uint64_t kB = 0xC2B2AE3D27D4EB4Full;
  static constexpr std::uint64_t kC = 0x165667B19E3779F9ull;
  static constexpr std::uint64_t kSeedA = 0x243F6A8885A308D3ull;
  static constexpr std::uint64_t kSeedB = 0x13198A2E03707344ull;

  static std::uint64_t Word(const unsigned char* bytes) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
    return word;
  }
  static std::uint64_t Rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }
  static std::uint64_t Finish(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
  }
  // Each step is a bijection of the state for a given word, and a
  // different one for each word, in both lanes.
  void Mix(std::uint64_t word) {
    a_ = Rotate(a_ ^ word, 29) * kA;
    b_ = Rotate(b_ + word * kC, 31) * kB;
  }

  std::uint64_t a_ = kSeedA;
  std::uint64_t b_ = kSeedB;
  std::uint64_t bytes_ = 0;
  unsigned char tail_[8] = {};
  std::size_t tail_size_ = 0;
};

bool Refuse(RemovalReport& report, MergeReport::Reason reason, std::string error = "") {
  report.reason = reason;
  report.error = std::move(error);
  return false;
}

bool NothingToRemove(RemovalReport& report) {
  report.nothing_to_remove = true;
  return false;
}

// What the source names, from its one read: each section name once
// (ignoring case), whether it is a vendor name, and for a foreign name the
// digest of each of its sections in source order; for a vendor name the
// filter ids of its entries, each with the removal's decision once made.
class SourceNames {
 public:
  SourceNames(const FilterCatalogue& catalogue, const StringList& selection)
      : catalogue_(catalogue), selected_(selection) {}

  bool Scan(LineReader& source, RemovalReport& report) {
    if (source.has_utf16_mark()) return Refuse(report, MergeReport::kUtf16Source);
    DigestSink sink;
    BufferedWriter digested(sink);
    VendorWordTest is_vendor;
    std::uint32_t foreign = CaselessNames::kNone;  // the foreign section being read
    std::uint32_t vendor = CaselessNames::kNone;   // the vendor section being read
    auto end_section = [&] {
      if (foreign == CaselessNames::kNone) return;
      digested.Flush();
      prints_[foreign].push_back(sink.Take());
    };
    int read = WalkSections(
        source, SectionUse{},
        [&](std::string_view name) {
          end_section();
          foreign = vendor = CaselessNames::kNone;
          const std::uint32_t number = names_.Add(name);
          if (number == spellings_.size()) {
            spellings_.emplace_back(name);
            vendor_.push_back(is_vendor(name));
            prints_.emplace_back();
          }
          (vendor_[number] ? vendor : foreign) = number;
          return SectionUse{!vendor_[number], vendor_[number]};
        },
        &digested,
        [&](std::string_view line) { ids_.try_emplace(Key(vendor, FilterIdOf(ValueOfLineView(line))), kUndecided); });
    end_section();
    if (read != 1) return Refuse(report, MergeReport::kUnreadableSource, source.error_text());
    return true;
  }

  std::uint32_t Find(std::string_view name) const { return names_.Find(name); }
  std::size_t size() const { return spellings_.size(); }
  bool IsVendor(std::uint32_t name) const { return vendor_[name]; }
  const std::string& Spelling(std::uint32_t name) const { return spellings_[name]; }
  const std::vector<Digest>& Prints(std::uint32_t name) const { return prints_[name]; }
  const FilterCatalogue& catalogue() const { return catalogue_; }

  // What becomes of a target entry with filter id `id` in a section of the
  // source's vendor name `name`; kSelected means it is removed.
  RemovalReport::VendorEntry::Why Decide(std::uint32_t name, std::string_view id) {
    auto found = ids_.find(Key(name, id));
    if (found == ids_.end()) return RemovalReport::VendorEntry::kNotInSource;
    if (found->second == kUndecided) {
      component_id_.assign(id);
      auto known = catalogue_.find(component_id_);
      found->second = known == catalogue_.end()           ? RemovalReport::VendorEntry::kUnknownId
                      : selected_.IsSelected(known->second) ? RemovalReport::VendorEntry::kSelected
                                                            : RemovalReport::VendorEntry::kNotSelected;
    }
    return static_cast<RemovalReport::VendorEntry::Why>(found->second);
  }

 private:
  static constexpr std::uint8_t kUndecided = 0xFF;

  // The name's number and the id, in one key.
  const std::string& Key(std::uint32_t name, std::string_view id) {
    key_.assign(reinterpret_cast<const char*>(&name), sizeof name);
    key_.append(id);
    return key_;
  }

  const FilterCatalogue& catalogue_;
  SelectionMatcher selected_;
  CaselessNames names_;
  std::vector<std::string> spellings_;
  std::vector<bool> vendor_;
  std::vector<std::vector<Digest>> prints_;
  std::unordered_map<std::string, std::uint8_t> ids_;
  std::string key_;
  std::string component_id_;
};

// What becomes of each target section that the source names.
struct Plan {
  enum VendorFate : std::uint8_t { kStays, kRewritten, kGone };
  std::vector<bool> foreign_removed;  // by source name
  std::vector<VendorFate> vendor;     // per vendor section the source names, in target order
  bool removes_any = false;
};

// The first read of the target: which foreign names go, and the fate of
// each vendor section the source names.
bool DecidePlan(LineReader& target, SourceNames& names, Plan& plan, RemovalReport& report) {
  DigestSink sink;
  BufferedWriter digested(sink);
  std::vector<std::uint32_t> seen(names.size(), 0);  // target sections per foreign name
  std::vector<bool> changed(names.size(), false);
  std::uint32_t current = CaselessNames::kNone;
  std::string section_name;  // for the report
  std::size_t entries = 0;
  std::size_t removed = 0;
  auto end_section = [&] {
    if (current == CaselessNames::kNone) return;
    if (!names.IsVendor(current)) {
      digested.Flush();
      const Digest digest = sink.Take();
      const auto& prints = names.Prints(current);
      const std::uint32_t index = seen[current]++;
      if (index >= prints.size() || !(prints[index] == digest)) changed[current] = true;
    } else {
      plan.vendor.push_back(removed == entries ? Plan::kGone : removed > 0 ? Plan::kRewritten : Plan::kStays);
    }
    current = CaselessNames::kNone;
  };
  int read = WalkSections(
      target, SectionUse{},
      [&](std::string_view name) {
        end_section();
        current = names.Find(name);
        if (current == CaselessNames::kNone) return SectionUse{};
        if (!names.IsVendor(current)) return SectionUse{true, false};
        entries = removed = 0;
        if (report.detailed) section_name.assign(name);
        return SectionUse{false, true};
      },
      &digested,
      [&](std::string_view line) {
        const std::string_view id = FilterIdOf(ValueOfLineView(line));
        const auto why = names.Decide(current, id);
        ++entries;
        if (why == RemovalReport::VendorEntry::kSelected) ++removed;
        if (report.detailed) {
          RemovalReport::VendorEntry entry{section_name, std::string(id), "", why};
          if (why == RemovalReport::VendorEntry::kSelected || why == RemovalReport::VendorEntry::kNotSelected) {
            entry.component = LookupComponent(names.catalogue(), entry.filter_id);
          }
          report.entries.push_back(std::move(entry));
        }
      });
  end_section();
  if (read != 1) return Refuse(report, MergeReport::kUnreadableTarget, target.error_text());

  plan.foreign_removed.assign(names.size(), false);
  for (std::uint32_t name = 0; name < names.size(); ++name) {
    if (names.IsVendor(name)) continue;
    const bool all_there = seen[name] == names.Prints(name).size();
    plan.foreign_removed[name] = seen[name] > 0 && all_there && !changed[name];
    plan.removes_any = plan.removes_any || plan.foreign_removed[name];
    if (report.detailed) {
      report.foreign.push_back({names.Spelling(name), seen[name] == 0 ? RemovalReport::ForeignSection::kNotInTarget
                                                      : plan.foreign_removed[name]
                                                          ? RemovalReport::ForeignSection::kRemoved
                                                          : RemovalReport::ForeignSection::kChanged});
    }
  }
  for (auto fate : plan.vendor) plan.removes_any = plan.removes_any || fate != Plan::kStays;
  return true;
}

// The second read of the target, writing what remains by the plan.
bool WriteRemaining(LineReader& target, SourceNames& names, const Plan& plan, BufferedWriter& out,
                    RemovalReport& report) {
  if (target.has_utf8_mark()) out.Write(kUtf8Mark);
  std::size_t vendor_index = 0;
  std::uint32_t rewriting = CaselessNames::kNone;  // the vendor name of the section being rewritten
  std::int32_t entry = 1;
  auto end_rewritten = [&] {
    if (rewriting == CaselessNames::kNone) return;
    WriteLine(out, "");
    rewriting = CaselessNames::kNone;
  };
  int read = WalkSections(
      target, SectionUse{true, false},
      [&](std::string_view name, std::string_view line) {
        end_rewritten();
        const std::uint32_t number = names.Find(name);
        if (number == CaselessNames::kNone) return SectionUse{true, false};
        if (!names.IsVendor(number)) return SectionUse{!plan.foreign_removed[number], false};
        const Plan::VendorFate fate = vendor_index < plan.vendor.size() ? plan.vendor[vendor_index] : Plan::kStays;
        ++vendor_index;
        if (fate != Plan::kRewritten) return SectionUse{fate == Plan::kStays, false};
        WriteLine(out, line);
        rewriting = number;
        entry = 1;
        return SectionUse{false, true};
      },
      &out,
      [&](std::string_view line) {
        const std::string_view value = ValueOfLineView(line);
        if (names.Decide(rewriting, FilterIdOf(value)) == RemovalReport::VendorEntry::kSelected) return;
        char digits[16];
        auto end = std::to_chars(digits, digits + sizeof digits, entry).ptr;
        out.Write("FilterNo");
        out.Write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        out.Write("=");
        WriteLine(out, value);
        ++entry;
      });
  end_rewritten();
  return read == 1 || Refuse(report, MergeReport::kUnreadableTarget, target.error_text());
}

// True when the folder that is to hold the target is not there, so that
// the target is missing too; asked of the folder itself ("\." after it), so
// that nothing is opened and no folder is made for a target that cannot be
// there.
bool FolderIsMissing(const std::string& target) {
  std::string folder = DirectoryOf(target);
  // Windows also takes "/" for a separator; it is never a trail byte.
  const std::size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > folder.size()) folder = target.substr(0, slash);
  if (folder.empty()) return false;
  return platform::CurrentEnv().Open(folder + "\\.", platform::OpenMode::kRead).status == platform::Status::kMissing;
}

}  // namespace

int RemoveRegistrations(LineReader& source, const std::string& target, const FilterCatalogue& catalogue,
                        const StringList& selection, RemovalReport* report) {
  RemovalReport local;
  RemovalReport& out_report = report ? *report : local;
  if (!source.is_open()) {
    Refuse(out_report,
           source.open_status() == platform::Status::kMissing ? MergeReport::kMissingSource
                                                              : MergeReport::kUnreadableSource,
           source.open_error());
    return 0;
  }
  SourceNames names(catalogue, selection);
  if (!names.Scan(source, out_report)) return 0;
  if (target.empty() || FolderIsMissing(target)) {
    out_report.target_missing = true;
    return NothingToRemove(out_report);
  }
  int replaced = RewriteFile(
      target,
      [&](platform::Opened& current, platform::Replacement&, BufferedWriter& out) {
        if (!current) {
          out_report.target_missing = true;
          return NothingToRemove(out_report);
        }
        LineReader reader(std::move(current));
        if (reader.has_utf16_mark()) return Refuse(out_report, MergeReport::kUtf16Target);
        Plan plan;
        if (!DecidePlan(reader, names, plan, out_report)) return false;
        if (!plan.removes_any) return NothingToRemove(out_report);
        if (!reader.Rewind()) return Refuse(out_report, MergeReport::kUnreadableTarget, reader.error_text());
        if (!WriteRemaining(reader, names, plan, out, out_report)) return false;
        // A read-only target would refuse its new version (Windows); made
        // writable only now that it gets one.
        platform::CurrentEnv().SetNormalAttributes(target);
        return true;
      },
      &out_report.rewrite);
  if (!replaced && out_report.reason == MergeReport::kNone && !out_report.nothing_to_remove) {
    out_report.reason = out_report.rewrite.status == platform::Status::kTimedOut ? MergeReport::kLockTimedOut
                                                                                : MergeReport::kNotWritten;
    out_report.error = out_report.rewrite.error;
  }
  return replaced;
}

int RemoveRegistrations(const std::string& source, const std::string& target, const FilterCatalogue& catalogue,
                        const StringList& selection, RemovalReport* report) {
  LineReader reader(source);
  return RemoveRegistrations(reader, target, catalogue, selection, report);
}

}  // namespace zevrin
