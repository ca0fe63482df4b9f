#include "ini/section_ops.h"

#include "ini/line_grammar.h"
#include "ini/line_io.h"

namespace zevrin {

SectionNameSet::SectionNameSet(const StringList& names) {
  for (const auto& name : names) folded_.insert(FoldCase(name));
}

bool SectionNameSet::Contains(std::string_view name) const {
  FoldCaseInto(name, scratch_);
  return folded_.count(scratch_) != 0;
}

int ListSections(const std::string& path, StringList& list) {
  list.clear();
  return ReadLines(path, [&](std::string_view line) {
    std::string_view name = SectionView(line);
    if (!name.empty()) list.emplace_back(name);
  });
}

namespace {

// Writes the lines of the file that lie in sections whose names are in
// `names` (keep_listed) or not in it (lines before the first header count as
// unlisted).  1 when the file was read to its end, else 0.
int WriteSections(LineReader& reader, const SectionNameSet& names, bool keep_listed,
                  BufferedWriter& out) {
  bool writing = !keep_listed;
  return ReadLines(reader, [&](std::string_view line) {
    std::string_view name = HeaderOf(reader, line);
    if (!name.empty()) writing = names.Contains(name) == keep_listed;
    if (writing) WriteLine(out, line);
  });
}

}  // namespace

int CopySections(const std::string& source, const std::string& destination, const StringList& names) {
  // Both are opened before either is tested: the destination is created or
  // emptied even when the source does not open.
  LineReader reader(source);
  auto file = platform::CurrentEnv().Open(destination, platform::OpenMode::kWrite);
  if (!reader.is_open() || !file) return 0;
  BufferedWriter out(*file);
  int read = WriteSections(reader, SectionNameSet(names), true, out);
  bool written = out.Flush();
  bool closed = file->Close();
  return read && written && closed ? 1 : 0;
}

int RemoveSections(const std::string& path, const StringList& names) {
  SectionNameSet remove(names);
  return RewriteFile(path, [&](BufferedWriter& out) {
    LineReader reader(path);
    if (reader.has_utf8_mark()) out.Write(kUtf8Mark);
    return WriteSections(reader, remove, false, out) == 1;
  });
}

int CollectKeyLines(const std::string& path, const std::string& name, StringList& list) {
  list.clear();
  bool inside = false;
  return ReadLines(path, [&](std::string_view line) {
    std::string_view header = SectionView(line);
    if (!header.empty()) {
      inside = EqualsText(name, header, 0) == 1;
    } else if (inside && !KeyView(line).empty()) {
      list.emplace_back(line);
    }
  });
}

}  // namespace zevrin
