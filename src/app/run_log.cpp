/*
 * Builds the account of one run and appends it to the log file. Lines are gathered first as
 * pieces, each marked as a path or as plain text, because the two may be held in different
 * encodings. Lines about vendor entries are not gathered: only the report's address is kept, and
 * they are rendered between the head and tail pieces on output. The output encoding is settled
 * last, once the log is open and its first bytes and size are known. A log that turns out to be
 * one of the run's own files is refused.
 */
#include "app/run_log.h"

#include <cstdio>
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
  // One pass is not enough for "a\.\.\b": its two matches share a backslash, so replacing the
  // first leaves "a\.\b".
  return ReplaceRepeatedly(path, "\\.\\", "\\", 1);
}

// A negative size means unknown and adds nothing; 120 gives ", 120 bytes".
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

// Why a target was left as it was, by RegistrationReport::Reason (kNone first).
constexpr const char* kReasonTexts[] = {
    "",
    "the source is missing",
    "the source could not be read",
    "the source is UTF-16 text",
    "the target could not be read",
    "the target is UTF-16 text",
    "its new version could not be written",
    "the lock was not obtained in time",
    "the source changed while it was read",
    "the target changed while it was read",
    "there was not enough memory",
};
// Checks the number of texts only. They are indexed by the reason's value, so their order must be
// kept in step with the enum by hand.
static_assert(sizeof kReasonTexts / sizeof kReasonTexts[0] == RegistrationReport::kOutOfMemory + 1);

// The start of an entry's line, and the name of its component ("" for an
// id that the catalogue does not know).
template <typename Report>
const std::string& AppendEntryStart(std::string& out, const Report& report,
                                    const typename Report::VendorEntry& entry) {
  // Static because a reference to it is returned and must outlive the call.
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

// Same layout as the merge's overload, but here a selected component means the entry goes and an
// unselected one means it stays.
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
      // Stops at the first failure, with the refused piece not cleared.
      if (!hand(piece)) return false;
      piece.clear();
    }
  }
  // Entries after the last hand-on are still in piece, and the caller must output them itself.
  return true;
}

// UTF-16 text in `encoding`, one of the UTF-16 ones.
std::string Utf16Bytes(const std::u16string& text, LogEncoding encoding) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  const bool little = encoding == LogEncoding::kUtf16Le;
  for (char16_t unit : text) {
    // U+20AC splits into low AC and high 20: little endian writes AC 20, big endian 20 AC.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little ? low : high;
    bytes += little ? high : low;
  }
  return bytes;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    // Without the cast, a signed char would be negative for bytes from 0x80 up and the test would
    // never hold.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// LogEncodingFor looks for these same bytes at the start of a log, so the two must change
// together. The code page has no mark.
std::string Mark(LogEncoding encoding) {
  switch (encoding) {
    case LogEncoding::kUtf8:
      return "\xEF\xBB\xBF";
    case LogEncoding::kUtf16Le:
      return "\xFF\xFE";
    case LogEncoding::kUtf16Be:
      return "\xFE\xFF";
    default:
      return "";
  }
}

// Text in the code page, in `encoding`.
std::string EncodedContent(const std::string& text, LogEncoding encoding) {
  // ASCII text is taken to be the same bytes in the code page and in UTF-8, so it skips the round
  // trip through UTF-16.
  if (encoding == LogEncoding::kCodePage || (encoding == LogEncoding::kUtf8 && IsAscii(text))) return text;
  const std::u16string wide = platform::ActiveCodePageToUtf16(text);
  return encoding == LogEncoding::kUtf8 ? platform::Utf16ToUtf8(wide) : Utf16Bytes(wide, encoding);
}

// "<U+hhhh>" for a character that the code page cannot hold.
std::string Escaped(char32_t c) {
  // The longest result for a Unicode character, "<U+10FFFF>", takes 10 characters and the
  // terminator.
  char text[16];
  std::snprintf(text, sizeof text, "<U+%04lX>", static_cast<unsigned long>(c));
  return text;
}

// A UTF-8 path in the code page, each character that it cannot hold escaped.
std::string Utf8InCodePage(const std::string& path) {
  std::u16string wide;
  std::string narrow;
  if (!platform::Utf8ToUtf16(path, wide)) {
    // Not UTF-8 at all (no path the platform gives): its bytes above ASCII
    // are shown by number.
    std::string shown;
    for (char c : path) shown += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : Escaped(static_cast<unsigned char>(c));
    return shown;
  }
  // The whole path is tried first; only when that fails is it taken apart to find the characters
  // that need escaping.
  if (platform::Utf16ToActiveCodePage(wide, narrow)) return narrow;
  std::string shown;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::size_t length = 1;
    char32_t c = wide[i];
    // A surrogate pair is joined so that it is converted or escaped as one character: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner is handled alone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      length = 2;
    }
    if (platform::Utf16ToActiveCodePage(wide.substr(i, length), narrow)) {
      shown += narrow;
    } else {
      shown += Escaped(c);
    }
    // The loop's own increment covers one unit, so this skips the second half of a pair.
    i += length - 1;
  }
  return shown;
}

// A path (or the command line) held in `form`, in `encoding`.
std::string EncodedPath(const std::string& path, TextForm form, LogEncoding encoding) {
  // A path already in the code page is encoded like any other text; the cases below deal with
  // UTF-8 paths only.
  if (form == TextForm::kCodePage) return EncodedContent(path, encoding);
  switch (encoding) {
    case LogEncoding::kCodePage:
      return IsAscii(path) ? path : Utf8InCodePage(path);
    case LogEncoding::kUtf8:
      return path;
    default: {
      std::u16string wide;
      // A path that is not valid UTF-8 still gets logged: its escaped spelling is widened instead.
      if (!platform::Utf8ToUtf16(path, wide)) wide = platform::ActiveCodePageToUtf16(Utf8InCodePage(path));
      return Utf16Bytes(wide, encoding);
    }
  }
}

}  // namespace

std::string LogPathOf(const std::string& options, TextForm form) {
  // Only the search uses the folded copy; the path is cut from options at the same offset to keep
  // its letter case, so folding must not move any bytes. In "/SILENT /LOG=C:\z.log /REMOVE" the
  // match is at 8, the rest starts at 13 and the blank ends it as "C:\z.log".
  const std::string folded = UpperCased(options, form);
  const std::size_t at = FindText(folded, "/LOG=", form);
  if (at == std::string::npos) return "";
  const std::string rest = options.substr(at + 5);
  if (!rest.empty() && rest.front() == '"') return TextBefore(rest.substr(1), "\"", form);
  const std::size_t blank = rest.find_first_of(" \t");
  // With no blank after it, the path runs to the end of the options, since substr accepts npos as
  // a length.
  return rest.substr(0, blank);
}

RunLog::RunLog(long long time_in_seconds, const std::string& command_line, TextForm form) : form_(form) {
  std::time_t time = static_cast<std::time_t>(time_in_seconds);
  char stamp[32] = "";
  // When localtime cannot convert the time, the stamp stays empty and the line is still written.
  if (const std::tm* local = std::localtime(&time)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  Line(std::string("Zevrin 1.0 run at ") + stamp);
  // The command line and its fields may hold paths, so they go in as path pieces, to be encoded
  // according to form_.
  PathLine("  command line: ", command_line);
  const char* names[] = {"source", "target", "selection list", "options"};
  for (int field = 1; field <= 4; ++field) {
    PathLine("  field " + std::to_string(field) + ", " + names[field - 1] + ": ",
             FieldAt(command_line, "|", field, form_));
  }
}

void RunLog::Line(const std::string& line) { Lines().push_back({.text = line + "\r\n"}); }

// Three pieces make one line: the path is held in form_, while the words around it are code page
// text, and Rendered encodes each its own way.
void RunLog::PathLine(const std::string& before, const std::string& path, const std::string& after) {
  std::vector<Piece>& lines = Lines();
  lines.push_back({.text = before});
  lines.push_back({.text = path, .path = true});
  lines.push_back({.text = after + "\r\n"});
}

// The encoding must point to a string; an empty one leaves out the "read as" part. A null counted
// leaves out the count, which is also left out unless the input was read successfully.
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
  // Only the address is kept, so the report must stay alive and unchanged until the last Text or
  // WriteTo call.
  merge_ = &report;
  if (report.notes_incomplete) Line("  further sections and entries not noted: there was not enough memory");
  if (rewrite.replaced) {
    Line("  outcome: the target was replaced (" +
         (rewrite.had_old ? std::to_string(rewrite.old_size) + " bytes before, " : std::string("new, ")) +
         std::to_string(rewrite.new_size) + " bytes now)");
  } else if (!rewrite.kept_work.empty()) {
    PathLine("  outcome: the target is missing; its new version is in ", rewrite.kept_work, ": " + report.error);
  } else {
    // The reason's fixed text comes first, then the error's detail if there is one.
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
  // As with merge_, the report must outlive the rendering of this log.
  removal_ = &report;
  if (report.notes_incomplete) Line("  further sections and entries not noted: there was not enough memory");
  if (rewrite.replaced) {
    Line("  outcome: the target was replaced (" + std::to_string(rewrite.old_size) + " bytes before, " +
         std::to_string(rewrite.new_size) + " bytes now)");
  } else if (!rewrite.kept_work.empty()) {
    PathLine("  outcome: the target is missing; its new version is in ", rewrite.kept_work, ": " + report.error);
  } else if (report.nothing_to_remove) {
    // Tested after the replaced and kept-work cases, the same order that ExitCodeOf uses, so the
    // log and the exit code agree.
    LeftAlone("nothing to remove");
  } else {
    std::string why = kReasonTexts[report.reason];
    if (!report.error.empty()) why += ": " + report.error;
    LeftAlone(why);
  }
}

void RunLog::LeftAlone(const std::string& why) { Line("  outcome: the target was left as it was: " + why); }

bool RunLog::PathsFitCodePage() const {
  if (form_ == TextForm::kCodePage) return true;
  std::u16string wide;
  std::string narrow;
  for (const auto* pieces : {&head_, &tail_}) {
    for (const Piece& piece : *pieces) {
      // Entry lines need no test here, because they are code page text already. One path that
      // fails either conversion decides the answer for the whole log.
      if (piece.path && !(platform::Utf8ToUtf16(piece.text, wide) && platform::Utf16ToActiveCodePage(wide, narrow))) {
        return false;
      }
    }
  }
  return true;
}

std::string RunLog::Rendered(const std::vector<Piece>& pieces, LogEncoding encoding) const {
  std::string text;
  for (const Piece& piece : pieces) {
    text += piece.path ? EncodedPath(piece.text, form_, encoding) : EncodedContent(piece.text, encoding);
  }
  return text;
}

// Emits the mark, head, entries, tail and a closing blank line in that order, through hand.
// Entries go out in pieces of about kPieceSize, so a long report is never held whole. A false from
// hand ends the output at once, and pieces handed on earlier are not taken back.
template <typename Hand>
bool RunLog::Produce(LogEncoding encoding, bool mark, Hand&& hand) const {
  std::string piece = mark ? Mark(encoding) : std::string();
  piece += Rendered(head_, encoding);
  // The entries are the code page's text, rendered a piece at a time.
  std::string entries;
  // The first call also carries the mark and the head, which are still waiting in piece; later
  // calls start from an empty piece. Only whole entry lines arrive here, so converting them
  // separately cannot split a character.
  auto hand_on = [&](std::string& content) {
    piece += EncodedContent(content, encoding);
    const bool handed = hand(piece);
    piece.clear();
    return handed;
  };
  if (merge_ && !AppendEntries(entries, *merge_, kPieceSize, hand_on)) return false;
  if (removal_ && !AppendEntries(entries, *removal_, kPieceSize, hand_on)) return false;
  // Entries left over from the last hand-on, or all of them when they never reached kPieceSize.
  piece += EncodedContent(entries, encoding);
  piece += Rendered(tail_, encoding);
  piece += EncodedContent("\r\n", encoding);
  return hand(piece);
}

std::string RunLog::Text(LogEncoding encoding) const {
  std::string text;
  // This hand never fails, so the result of Produce can be ignored.
  Produce(encoding, false, [&](const std::string& piece) {
    text += piece;
    return true;
  });
  return text;
}

bool RunLog::WriteTo(platform::File& log, LogEncoding encoding, bool mark) const {
  return Produce(encoding, mark, [&](const std::string& piece) { return log.Write(piece.data(), piece.size()); });
}

LogEncoding LogEncodingFor(const std::string& start, long long size, bool fits_code_page) {
  if (start.compare(0, 3, "\xEF\xBB\xBF") == 0) return LogEncoding::kUtf8;
  if (start.compare(0, 2, "\xFF\xFE") == 0) return LogEncoding::kUtf16Le;
  if (start.compare(0, 2, "\xFE\xFF") == 0) return LogEncoding::kUtf16Be;
  // Only an empty log may be started in UTF-8. A log that has content but no mark stays in the
  // code page even when a path does not fit, and such characters are then escaped.
  if (size == 0 && !fits_code_page) return LogEncoding::kUtf8;
  return LogEncoding::kCodePage;
}

// Returns true only if the whole account was written and the log closed successfully. The run's
// files are ruled out twice: run_paths by name before opening, and run_files by identity
// afterwards.
bool AppendRunLog(const std::string& path, const RunLog& log, const std::vector<std::string>& run_files,
                  const std::vector<std::string>& run_paths) {
  // Asked before the log is opened: opening it may create it, at the name
  // of a target that is missing or of a lock file that is gone by now.
  platform::Env& env = platform::CurrentEnv();
  const std::string plain = PlainSpelling(path);
  for (const auto& run_path : run_paths) {
    if (PlainSpelling(run_path) == plain || (!run_path.empty() && env.IsRunFile(path, run_path))) return false;
  }
  platform::Opened opened = env.OpenLog(path, kLogLockWaitMs);
  if (!opened) return false;
  // The same file however its path is spelled: appending to an input
  // would feed the next run, and appending to the target would spoil it.
  const std::string identity = opened->Identity();
  for (const auto& file : run_files) {
    // An empty identity cannot be compared, so it matches nothing.
    if (!identity.empty() && file == identity) return false;
  }
  LogEncoding encoding = LogEncoding::kCodePage;
  if (platform::PathForm() != TextForm::kCodePage) {
    // Needs the opened log: its first bytes and size decide the encoding, so that appended text
    // matches what is there.
    encoding = LogEncodingFor(opened.start, opened.size, log.PathsFitCodePage());
  }
  // A log that this run starts in UTF-8 gets the mark that says so.
  const bool written = log.WriteTo(*opened, encoding, encoding == LogEncoding::kUtf8 && opened.size == 0);
  // Close comes first in the condition so that it runs even after a failed write.
  return opened->Close() && written;
}

}  // namespace zevrin
