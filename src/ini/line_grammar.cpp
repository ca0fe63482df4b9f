/*
 * Cuts a registration line into its section name, key or value as trimmed views; the string and
 * int forms are built on those views, so they agree with them.
 */
#include "ini/line_grammar.h"

#include "text/text_ops.h"

namespace zevrin {

// Each view below is the composition that its text twin names, with every
// delimiter searched once.

std::string_view SectionOfLineView(std::string_view line) {
  std::size_t open = FindText(line, "[");
  if (open == std::string_view::npos) return {};
  // The closing bracket counts only after the opening one: "]x[a]" gives "a". Without it the name
  // runs to the end of the line, so "[a" gives "a" too.
  std::string_view rest = line.substr(open + 1);
  return TrimTextView(rest.substr(0, FindText(rest, "]")));
}

std::string_view KeyOfLineView(std::string_view line) {
  std::size_t equals = FindText(line, "=");
  if (equals == std::string_view::npos) return {};
  return TrimTextView(line.substr(0, equals));
}

std::string_view ValueOfLineView(std::string_view line) {
  return TrimTextView(TextAfterView(line, "="));
}

std::string SectionOfLine(std::string_view line) { return std::string(SectionOfLineView(line)); }
std::string KeyOfLine(std::string_view line) { return std::string(KeyOfLineView(line)); }
std::string ValueOfLine(std::string_view line) { return std::string(ValueOfLineView(line)); }
// A blank name, as in "[ ]", makes no header.
int IsSectionLine(std::string_view line) { return SectionOfLineView(line).empty() ? 0 : 1; }
int IsKeyLine(std::string_view line) { return KeyOfLineView(line).empty() ? 0 : 1; }

}  // namespace zevrin
