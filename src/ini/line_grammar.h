// The line grammar of registration files: section headers ("[" name "]")
// and key lines (key "=" value).  No comment syntax.  Names, keys and values
// are trimmed; the line itself is never changed.  One line can be both a
// header and a key line; the section walks test for a header first.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace zevrin
