// The line grammar of registration files: section headers ("[" name "]")
// and key lines (key "=" value).  No comment syntax.  Names, keys and values
// are trimmed; the line itself is never changed.  One line can be both a
// header and a key line; the section walks test for a header first.
#pragma once

#include <string>
#include <string_view>

#include "text/text_ops.h"

namespace zevrin {

std::string SectionOfLine(std::string_view line);
std::string KeyOfLine(std::string_view line);
std::string ValueOfLine(std::string_view line);
int IsSectionLine(std::string_view line);
int IsKeyLine(std::string_view line);

// The same results as views into the line, for hot paths.
std::string_view SectionOfLineView(std::string_view line);
std::string_view KeyOfLineView(std::string_view line);
std::string_view ValueOfLineView(std::string_view line);

// The same again, only for a code page without lead bytes
// (platform::HasLeadBytes() false), where every byte is a character and a
// plain byte search finds what FindText finds; inline, for the walks.
namespace single_byte {
inline std::string_view Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsWhiteSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsWhiteSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}
inline std::string_view SectionOfLine(std::string_view line) {
  const std::size_t open = line.find('[');
  if (open == std::string_view::npos) return std::string_view();
  const std::string_view rest = line.substr(open + 1);
  return Trim(rest.substr(0, rest.find(']')));
}
// Trimmed text before the first `delimiter`, or the whole text trimmed.
inline std::string_view FieldBefore(std::string_view text, char delimiter) {
  return Trim(text.substr(0, text.find(delimiter)));
}
}  // namespace single_byte

}  // namespace zevrin
