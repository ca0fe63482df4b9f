/*
 * Computes what a removal should leave in the target by holding both files in memory as lists of
 * lines. Read splits each file into the lines before the first header and the sections after it,
 * and RemoveStepByStep walks the target's sections in file order, copying, dropping or renumbering
 * each by comparison with the source. Nothing is written to disk: the result is the target's new
 * bytes, or nullopt when it must stay untouched.
 */
#include "support/removal_reference.h"

#include <vector>

#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "support/merge_reference.h"
#include "text/text_ops.h"

namespace zevrin::testing {
namespace {

struct Section {
  std::string name;
  StringList lines;  // the header line first
};

struct ReadFile {
  bool utf8_mark = false;
  StringList before_first;
  std::vector<Section> sections;
};

// Missing, unreadable and UTF-16 files give nullopt.
std::optional<ReadFile> Read(const std::string& path) {
  LineReader reader(path);
  if (!reader.is_open() || reader.has_utf16_mark()) return std::nullopt;
  ReadFile file;
  file.utf8_mark = reader.has_utf8_mark();
  // The lines arrive as views, so copies are stored that outlive the callback. A line joins the
  // section opened last. If reading fails partway, the part collected so far is discarded.
  if (!ReadLines(reader, [&](std::string_view line) {
        if (IsSectionLine(line)) {
          file.sections.push_back({SectionOfLine(line), {std::string(line)}});
        } else if (file.sections.empty()) {
          file.before_first.emplace_back(line);
        } else {
          file.sections.back().lines.emplace_back(line);
        }
      })) {
    return std::nullopt;
  }
  return file;
}

// It is enough that the name contains the text, so longer names take the vendor path too.
bool IsVendor(const std::string& name) { return ContainsText(name, "ZANTO", 0) == 1; }

// The id is the trimmed part of the value before the comma: "FilterNo1= F1 ,x" gives "F1".
std::string IdOf(const std::string& line) { return TrimText(TextBefore(ValueOfLine(line), ",")); }

// Every section of `file` named `name`, taken together.
StringList LinesNamed(const ReadFile& file, const std::string& name) {
  StringList lines;
  for (const auto& section : file.sections) {
    if (EqualsText(section.name, name, 0)) lines.insert(lines.end(), section.lines.begin(), section.lines.end());
  }
  return lines;
}

}  // namespace

std::optional<std::string> RemoveStepByStep(const std::string& source_path, const std::string& target_path,
                                            const FilterCatalogue& catalogue, const StringList& selection) {
  // Rule 1: nothing to do without a readable source and target.
  const auto source = Read(source_path);
  if (!source) return std::nullopt;
  const auto target = Read(target_path);
  if (!target) return std::nullopt;

  StringList named;
  for (const auto& section : source->sections) named.push_back(section.name);
  bool removed_any = false;
  StringList result = target->before_first;  // rule 4
  for (const auto& section : target->sections) {
    if (!ListHasEqual(named, section.name, 0)) {  // rule 4
      result.insert(result.end(), section.lines.begin(), section.lines.end());
      continue;
    }
    if (!IsVendor(section.name)) {
      // Rule 2: all of the name's sections go, or none.
      if (LinesNamed(*target, section.name) == LinesNamed(*source, section.name)) {
        removed_any = true;
      } else {
        result.insert(result.end(), section.lines.begin(), section.lines.end());
      }
      continue;
    }
    // Rule 3.
    StringList source_ids;
    for (const auto& line : LinesNamed(*source, section.name)) {
      // A line such as x=[Tricky] can be both header and key line, so headers are ruled out first.
      if (!IsSectionLine(line) && IsKeyLine(line)) source_ids.push_back(IdOf(line));
    }
    StringList entries;
    StringList remaining;
    for (std::size_t i = 1; i < section.lines.size(); ++i) {
      const std::string& line = section.lines[i];
      if (!IsKeyLine(line)) continue;
      entries.push_back(line);
      const std::string id = IdOf(line);
      bool in_source = false;
      for (const auto& known : source_ids) in_source = in_source || known == id;
      // An entry goes only if the source lists its id, the catalogue knows it and its component is
      // selected. Find comes first, so LookupComponent is asked only about known ids.
      const bool selected = in_source && catalogue.Find(id) != FilterCatalogue::kNone &&
                            IsSelectedName(selection, LookupComponent(catalogue, id));
      if (!selected) remaining.push_back(ValueOfLine(line));
    }
    // This must come before the size comparison: a section without key lines has 0 remaining of 0
    // entries and is removed, not kept.
    if (remaining.empty()) {
      removed_any = true;
    } else if (remaining.size() == entries.size()) {
      result.insert(result.end(), section.lines.begin(), section.lines.end());
    } else {
      removed_any = true;
      result.push_back(section.lines.front());
      for (std::size_t i = 0; i < remaining.size(); ++i) {
        // Numbers restart at 1 without gaps: if the second of A, B and C goes, FilterNo1=A and
        // FilterNo2=C are left. Lines that are not key lines are dropped from a rewritten section.
        result.push_back("FilterNo" + IntToText(static_cast<std::int32_t>(i + 1)) + "=" + remaining[i]);
      }
      result.push_back("");
    }
  }
  // Rule 5.
  if (!removed_any) return std::nullopt;
  std::string bytes = target->utf8_mark ? std::string(kUtf8Mark) : "";
  // Each line gets CRLF, the last one too. A target that loses everything gives an empty text or
  // the mark alone, which is not the same as nullopt.
  for (const auto& line : result) bytes += line + "\r\n";
  return bytes;
}

}  // namespace zevrin::testing
