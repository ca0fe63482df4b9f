/*
 * Checks how one INI line splits into section, key and value, by a table of lines and by a line
 * holding zero bytes.
 */
#include "ini/line_grammar.h"

#include <gtest/gtest.h>

namespace zevrin {
namespace {

// An empty text means the part is missing or blank, as the value of "key=" is.
struct GrammarCase {
  const char* line;
  const char* section;
  const char* key;
  const char* value;
};

// Every line is classified by all three operations at once, so each case
// shows that a line's kinds are independent.
const GrammarCase kCases[] = {
    {"[Section]", "Section", "", ""},
    {"  [ Spaced Name ]  trailing", "Spaced Name", "", ""},
    {"[Unclosed name  ", "Unclosed name", "", ""},
    {"] before [Real] after", "Real", "", ""},
    {"[]", "", "", ""},
    {"[ \t ]", "", "", ""},
    {"key=value", "", "key", "value"},
    {"  key  =  value with  spaces  ", "", "key", "value with  spaces"},
    {"key=", "", "key", ""},
    {"a=b=c", "", "a", "b=c"},
    {"   =orphan value", "", "", "orphan value"},
    {"; comment [Looks Like] a header", "Looks Like", "", ""},
    {"; note=not a comment", "", "; note", "not a comment"},
    {"path=[x]", "x", "path", "[x]"},
    {"key\r=value\r", "", "key", "value"},
    {"no brackets or equals", "", "", ""},
    {"", "", "", ""},
};

TEST(LineGrammarTest, ClassifiesLines) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SectionOfLine(c.line), c.section);
    EXPECT_EQ(KeyOfLine(c.line), c.key);
    EXPECT_EQ(ValueOfLine(c.line), c.value);
    // "[]" has brackets but no name, so 0 is expected.
    EXPECT_EQ(IsSectionLine(c.line), *c.section ? 1 : 0);
    // "key=" expects 1 and "   =orphan value" 0: the key decides, not the value.
    EXPECT_EQ(IsKeyLine(c.line), *c.key ? 1 : 0);
  }
}

TEST(LineGrammarTest, ZeroBytesAreOrdinaryData) {
  // The length 11 is needed because construction from the bare literal would stop at the first
  // zero byte, leaving "k".
  const std::string line("k\0ey=va\0lue", 11);
  EXPECT_EQ(KeyOfLine(line), std::string("k\0ey", 4));
  EXPECT_EQ(ValueOfLine(line), std::string("va\0lue", 6));
}

}  // namespace
}  // namespace zevrin
