// The section operations over any file and any list of names.
//
// Input: one byte that picks the code page, then the file and the names
// (one a line), separated by "\n====\n".
// Checks, against a walk over the file's lines that matches names with
// ListHasEqual and EqualsText: ListSections lists every header's name;
// CopySections and RemoveSections split the lines between them exactly,
// the removed file keeping its UTF-8 mark; CollectKeyLines gives every key
// line of the named sections; removing or copying twice changes nothing
// more (see below for the one exception); and no temporary file stays
// behind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ini/line_grammar.h"
#include "ini/section_ops.h"
#include "support/merge_reference.h"

namespace zevrin::fuzz {
namespace {

std::string Joined(const StringList& lines, bool mark) {
  std::string text = mark ? std::string(kUtf8Mark) : std::string();
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

StringList LinesOf(std::string_view text) {
  StringList lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) feed = text.size();
    lines.emplace_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

}  // namespace

void FuzzOne(std::uint8_t, int, std::string_view input) {
  auto parts = Split(input, 2);
  const StringList names = LinesOf(parts[1]);

  const std::string file = WorkDir().File("file.ini");
  FUZZ_CHECK(testing::WriteBytes(file, parts[0]));
  StringList lines;
  bool mark = false;
  FUZZ_CHECK(ReadAllLines(file, lines, &mark));

  // The walk that the operations must agree with.
  StringList headers, listed, unlisted;
  bool in_listed = false;
  for (const auto& line : lines) {
    if (IsSectionLine(line)) {
      headers.push_back(SectionOfLine(line));
      in_listed = ListHasEqual(names, headers.back(), 0) == 1;
    }
    (in_listed ? listed : unlisted).push_back(line);
  }

  StringList found{"stale"};
  FUZZ_CHECK(ListSections(file, found) == 1);
  FUZZ_CHECK(found == headers);

  const std::string copied = WorkDir().File("copied.ini");
  FUZZ_CHECK(CopySections(file, copied, names) == 1);
  FUZZ_CHECK(testing::ReadBytes(copied) == Joined(listed, false));
  // Copying the copy changes nothing, unless the copy starts with a line
  // that begins with the bytes of a UTF-8 mark: read again, they are the
  // copy's mark and no longer part of its first line.
  const std::string copied_twice = WorkDir().File("copied-twice.ini");
  FUZZ_CHECK(CopySections(copied, copied_twice, names) == 1);
  const std::string copy = testing::ReadBytes(copied);
  FUZZ_CHECK(testing::ReadBytes(copied_twice) == copy || copy.starts_with(kUtf8Mark));

  const std::string removed = WorkDir().File("removed.ini");
  FUZZ_CHECK(testing::WriteBytes(removed, parts[0]));
  FUZZ_CHECK(RemoveSections(removed, names) == 1);
  const std::string once = testing::ReadBytes(removed);
  FUZZ_CHECK(once == Joined(unlisted, mark));
  FUZZ_CHECK(RemoveSections(removed, names) == 1);
  FUZZ_CHECK(testing::ReadBytes(removed) == once);

  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    StringList expected;
    bool inside = false;
    for (const auto& line : lines) {
      if (IsSectionLine(line)) {
        inside = EqualsText(names[i], SectionOfLine(line), 0) == 1;
      } else if (inside && IsKeyLine(line)) {
        expected.push_back(line);
      }
    }
    StringList collected{"stale"};
    FUZZ_CHECK(CollectKeyLines(file, names[i], collected) == 1);
    FUZZ_CHECK(collected == expected);
  }

  FUZZ_CHECK((WorkDir().Entries() == StringList{"copied-twice.ini", "copied.ini", "file.ini", "removed.ini"}));
}

}  // namespace zevrin::fuzz
