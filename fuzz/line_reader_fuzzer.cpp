// The line reader and the line grammar over any bytes.
//
// Input: one byte that picks the code page and whether the file is
// stretched across the reader's block boundary, then the file's bytes.
// Checks: the lines are exactly those of the Windows text convention (cut
// at line feeds, one carriage return before a feed dropped, the text ending
// at 0x1A, a UTF-8 mark at the start taken off); writing the lines back
// and reading them again gives the same lines; the grammar's texts and
// views agree, lie inside the line and are trimmed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "platform/platform.h"

namespace zevrin::fuzz {
namespace {

// The lines that the Windows text convention finds in `bytes`.
StringList ConventionLines(std::string_view bytes, bool& mark) {
  mark = bytes.starts_with(kUtf8Mark);
  if (mark) bytes.remove_prefix(kUtf8Mark.size());
  bytes = bytes.substr(0, bytes.find('\x1A'));
  StringList lines;
  while (!bytes.empty()) {
    std::size_t feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

bool Inside(std::string_view part, std::string_view line) {
  return part.empty() ||
         (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

void CheckGrammar(std::string_view line, bool single_byte) {
  std::string_view section = SectionOfLineView(line);
  std::string_view key = KeyOfLineView(line);
  std::string_view value = ValueOfLineView(line);
  FUZZ_CHECK(SectionOfLine(line) == section);
  FUZZ_CHECK(KeyOfLine(line) == key);
  FUZZ_CHECK(ValueOfLine(line) == value);
  FUZZ_CHECK(IsSectionLine(line) == (section.empty() ? 0 : 1));
  FUZZ_CHECK(IsKeyLine(line) == (key.empty() ? 0 : 1));
  FUZZ_CHECK(Inside(section, line) && Inside(key, line) && Inside(value, line));
  FUZZ_CHECK(section.find(']') == std::string_view::npos || !single_byte);
  FUZZ_CHECK(key.find('=') == std::string_view::npos || !single_byte);
  if (single_byte) {
    for (std::string_view part : {section, key, value}) {
      if (part.empty()) continue;
      FUZZ_CHECK(!IsWhiteSpace(static_cast<unsigned char>(part.front())));
      FUZZ_CHECK(!IsWhiteSpace(static_cast<unsigned char>(part.back())));
    }
  }
}

}  // namespace

void FuzzOne(std::uint8_t selector, int code_page, std::string_view input) {
  std::string bytes(input);
  if (selector & 0x80) {
    // Put the interesting bytes across the reader's 256 KiB block boundary,
    // behind one long line that may or may not be ended.
    const std::size_t length = (std::size_t{1} << 18) - (selector & 0x0F) * 3;
    std::string prefix(length, 'x');
    if (selector & 0x40) prefix.back() = '\n';
    bytes = prefix + bytes;
  }

  const std::string file = WorkDir().File("lines.txt");
  FUZZ_CHECK(testing::WriteBytes(file, bytes));
  StringList lines;
  bool mark = false;
  FUZZ_CHECK(ReadAllLines(file, lines, &mark));
  bool expected_mark = false;
  FUZZ_CHECK(lines == ConventionLines(bytes, expected_mark));
  FUZZ_CHECK(mark == expected_mark);

  // The long line of a stretched file says nothing new about the grammar.
  for (const auto& line : lines) {
    if (line.size() <= 8192) CheckGrammar(line, code_page == 1252);
  }

  // Written back in the convention and read again, the lines stay the same.
  const std::string copy = WorkDir().File("copy.txt");
  {
    auto out = platform::CurrentEnv().Open(copy, platform::OpenMode::kWrite);
    FUZZ_CHECK(bool(out));
    BufferedWriter writer(*out);
    if (mark) writer.Write(kUtf8Mark);
    for (const auto& line : lines) WriteLine(writer, line);
    FUZZ_CHECK(writer.Flush());
    FUZZ_CHECK(out->Close());
  }
  StringList again;
  bool mark_again = false;
  FUZZ_CHECK(ReadAllLines(copy, again, &mark_again));
  FUZZ_CHECK(again == lines);
  FUZZ_CHECK(mark_again == mark);
}

}  // namespace zevrin::fuzz
