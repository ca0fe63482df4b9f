#include "ini/line_grammar.h"

#include "text/text_ops.h"

namespace zevrin {

// Each view below is the composition that its text twin names, with every
// delimiter searched once.

std::string_view SectionView(std::string_view line) {
  std::size_t open = FindText(line, "[");
  if (open == std::string_view::npos) return {};
  std::string_view rest = line.substr(open + 1);
  return TrimView(rest.substr(0, FindText(rest, "]")));
}

std::string_view KeyView(std::string_view line) {
  std::size_t equals = FindText(line, "=");
  if (equals == std::string_view::npos) return {};
  return TrimView(line.substr(0, equals));
}

std::string_view ValueView(std::string_view line) {
  return TrimView(AfterView(line, "="));
}

std::string SectionOfLine(std::string_view line) { return std::string(SectionView(line)); }
std::string KeyOfLine(std::string_view line) { return std::string(KeyView(line)); }
std::string ValueOfLine(std::string_view line) { return std::string(ValueView(line)); }
int IsSectionLine(std::string_view line) { return SectionView(line).empty() ? 0 : 1; }
int IsKeyLine(std::string_view line) { return KeyView(line).empty() ? 0 : 1; }

}  // namespace zevrin
