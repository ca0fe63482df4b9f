#include "app/run_log.h"

#include <ctime>

#include "files/path_ops.h"
#include "platform/platform.h"
#include "text/text_ops.h"

namespace zevrin {
namespace {

// A path as it names a file whatever separators are doubled or "." folders
// put in: a file the run found missing has no identity to compare.
std::string PlainSpelling(std::string path) {
  NormalizePath(path);
  return ReplaceRepeatedly(path, "\\.\\", "\\", 1);
}

std::string Size(long long bytes) { return bytes < 0 ? "" : ", " + std::to_string(bytes) + " bytes"; }

std::string Found(const InputState& state) {
  switch (state.status) {
    case platform::Status::kOk:
      return "found" + Size(state.size);
    case platform::Status::kMissing:
      return "missing";
    case platform::Status::kNotRegular:
      return "not a regular file";
    default:
      return "could not be read: " + state.error;
  }
}

// Why a target was left as it was, by MergeReport::Reason (kNone first).
constexpr const char* kReasonTexts[] = {
    "",
    "the source is missing",
    "the source could not be read",
    "the source is UTF-16 text",
    "the target could not be read",
    "the target is UTF-16 text",
    "its new version could not be written",
    "the lock was not obtained in time",
    "there was not enough memory",
};
static_assert(sizeof kReasonTexts / sizeof kReasonTexts[0] == MergeReport::kOutOfMemory + 1);

// The start of an entry's line, and the name of its component ("" for an
// id that the catalogue does not know).
template <typename Report>
const std::string& AppendEntryStart(std::string& out, const Report& report,
                                    const typename Report::VendorEntry& entry) {
  static const std::string kNoComponent;
  out += "  vendor entry [";
  out += report.vendor_names[entry.section];
  out += "] ";
  out += entry.filter_id;
  return entry.component ? *entry.component : kNoComponent;
}

void AppendEntry(std::string& out, const MergeReport& report, const MergeReport::VendorEntry& entry) {
  const std::string& component = AppendEntryStart(out, report, entry);
  switch (entry.why) {
    case MergeReport::VendorEntry::kKnownToTarget:
      out += ": kept, the target already registers it";
      break;
    case MergeReport::VendorEntry::kSelected:
      out += ": kept, its component \"" + component + "\" is selected";
      break;
    case MergeReport::VendorEntry::kNotSelected:
      out += ": dropped, its component \"" + component + "\" is not selected";
      break;
    case MergeReport::VendorEntry::kUnknownId:
      out += ": dropped, the catalogue does not know the id";
      break;
  }
  out += "\r\n";
}

void AppendEntry(std::string& out, const RemovalReport& report, const RemovalReport::VendorEntry& entry) {
  const std::string& component = AppendEntryStart(out, report, entry);
  switch (entry.why) {
    case RemovalReport::VendorEntry::kSelected:
      out += ": removed, its component \"" + component + "\" is selected";
      break;
    case RemovalReport::VendorEntry::kNotSelected:
      out += ": kept, its component \"" + component + "\" is not selected";
      break;
    case RemovalReport::VendorEntry::kUnknownId:
      out += ": kept, the catalogue does not know the id";
      break;
    case RemovalReport::VendorEntry::kNotInSource:
      out += ": kept, not among the source's entries";
      break;
  }
  out += "\r\n";
}

// Appends every entry of `report` to `piece`, handing on each piece that
// has grown to `size`; false when a hand-on fails.
template <typename Report, typename Hand>
bool AppendEntries(std::string& piece, const Report& report, std::size_t size, Hand& hand) {
  for (const auto& entry : report.entries) {
    AppendEntry(piece, report, entry);
    if (piece.size() >= size) {
      if (!hand(piece)) return false;
      piece.clear();
    }
  }
  return true;
}

}  // namespace

std::string LogPathOf(const std::string& options) {
  const std::string folded = UpperCased(options);
  const std::size_t at = folded.find("/LOG=");
  if (at == std::string::npos) return "";
  const std::string rest = options.substr(at + 5);
  if (!rest.empty() && rest.front() == '"') return TextBefore(rest.substr(1), "\"");
  const std::size_t blank = rest.find_first_of(" \t");
  return rest.substr(0, blank);
}

RunLog::RunLog(long long time_in_seconds, const std::string& command_line) {
  std::time_t time = static_cast<std::time_t>(time_in_seconds);
  char stamp[32] = "";
  if (const std::tm* local = std::localtime(&time)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  Line(std::string("Zevrin 1.0 run at ") + stamp);
  Line("  command line: " + command_line);
  const char* names[] = {"source", "target", "selection list", "options"};
  for (int field = 1; field <= 4; ++field) {
    Line("  field " + std::to_string(field) + ", " + names[field - 1] + ": " + FieldAt(command_line, "|", field));
  }
}

void RunLog::Line(const std::string& line) { (merge_ || removal_ ? tail_ : head_) += line + "\r\n"; }

void RunLog::Input(const char* what, const InputState& state, const char* counted) {
  std::string line = std::string("  ") + what + ": " + Found(state);
  if (*state.encoding) line += std::string(", read as ") + state.encoding;
  if (counted && state.status == platform::Status::kOk) line += ", " + std::to_string(state.count) + " " + counted;
  Line(line);
  if (state.unconvertible_lines > 0) {
    Line(std::string("  ") + what + ": " + std::to_string(state.unconvertible_lines) +
         (state.unconvertible_lines == 1 ? " line holds" : " lines hold") +
         " a character that the code page cannot hold, and names nothing");
  }
}

void RunLog::Merge(const MergeReport& report) {
  const RewriteReport& rewrite = report.rewrite;
  if (rewrite.had_old) {
    Line("  target: found" + Size(rewrite.old_size));
  } else if (rewrite.status == platform::Status::kOk || rewrite.replaced) {
    Line("  target: missing, created");
  }
  for (const auto& section : report.foreign) {
    Line("  foreign section [" + section.name + "]: copied, " +
         (section.target_had_it ? "replacing the target's" : "new to the target"));
  }
  merge_ = &report;
  if (report.notes_incomplete) Line("  further sections and entries not noted: there was not enough memory");
  if (rewrite.replaced) {
    Line("  outcome: the target was replaced (" +
         (rewrite.had_old ? std::to_string(rewrite.old_size) + " bytes before, " : std::string("new, ")) +
         std::to_string(rewrite.new_size) + " bytes now)");
  } else if (!rewrite.kept_work.empty()) {
    Line("  outcome: the target is missing; its new version is in " + rewrite.kept_work + ": " + report.error);
  } else {
    std::string why = kReasonTexts[report.reason];
    if (!report.error.empty()) why += ": " + report.error;
    LeftAlone(why);
  }
}

void RunLog::Removal(const RemovalReport& report) {
  const RewriteReport& rewrite = report.rewrite;
  if (rewrite.had_old) {
    Line("  target: found" + Size(rewrite.old_size));
  } else if (report.target_missing) {
    Line("  target: missing");
  }
  for (const auto& section : report.foreign) {
    const char* fate = section.fate == RemovalReport::ForeignSection::kRemoved ? "removed, as it was installed"
                       : section.fate == RemovalReport::ForeignSection::kChanged
                           ? "kept, changed since it was installed"
                           : "not in the target";
    Line("  foreign section [" + section.name + "]: " + fate);
  }
  removal_ = &report;
  if (report.notes_incomplete) Line("  further sections and entries not noted: there was not enough memory");
  if (rewrite.replaced) {
    Line("  outcome: the target was replaced (" + std::to_string(rewrite.old_size) + " bytes before, " +
         std::to_string(rewrite.new_size) + " bytes now)");
  } else if (!rewrite.kept_work.empty()) {
    Line("  outcome: the target is missing; its new version is in " + rewrite.kept_work + ": " + report.error);
  } else if (report.nothing_to_remove) {
    LeftAlone("nothing to remove");
  } else {
    std::string why = kReasonTexts[report.reason];
    if (!report.error.empty()) why += ": " + report.error;
    LeftAlone(why);
  }
}

void RunLog::LeftAlone(const std::string& why) { Line("  outcome: the target was left as it was: " + why); }

template <typename Hand>
bool RunLog::Produce(Hand&& hand) const {
  std::string piece = head_;
  if (merge_ && !AppendEntries(piece, *merge_, kPieceSize, hand)) return false;
  if (removal_ && !AppendEntries(piece, *removal_, kPieceSize, hand)) return false;
  piece += tail_;
  piece += "\r\n";
  return hand(piece);
}

std::string RunLog::Text() const {
  std::string text;
  Produce([&](const std::string& piece) {
    text += piece;
    return true;
  });
  return text;
}

bool RunLog::WriteTo(platform::File& log) const {
  return Produce([&](const std::string& piece) { return log.Write(piece.data(), piece.size()); });
}

bool AppendRunLog(const std::string& path, const RunLog& log, const std::vector<std::string>& run_files,
                  const std::vector<std::string>& run_paths) {
  const std::string plain = PlainSpelling(path);
  for (const auto& run_path : run_paths) {
    if (PlainSpelling(run_path) == plain) return false;
  }
  platform::Opened opened = platform::CurrentEnv().OpenLog(path);
  if (!opened) return false;
  // The same file however its path is spelled: appending to an input
  // would feed the next run, and appending to the target would spoil it.
  const std::string identity = opened->Identity();
  for (const auto& file : run_files) {
    if (!identity.empty() && file == identity) return false;
  }
  const bool written = log.WriteTo(*opened);
  return opened->Close() && written;
}

}  // namespace zevrin
