#include "ini/line_grammar.h"

#include "text/text_ops.h"

namespace zevrin {

std::string_view SectionView(std::string_view line) {
  if (FindText(line, "[") == std::string_view::npos) return {};
  return TrimView(BeforeView(AfterView(line, "["), "]"));
}

std::string_view KeyView(std::string_view line) {
  if (FindText(line, "=") == std::string_view::npos) return {};
  return TrimView(BeforeView(line, "="));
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
