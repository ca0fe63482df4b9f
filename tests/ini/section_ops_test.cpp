#include "ini/section_ops.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// ---- The walk that every operation and the merge are built from ----------

struct WalkCase {
  const char* name;
  std::string input;
  bool write_before_first;
  StringList written;    // sections whose lines go to the output
  StringList collected;  // sections whose key lines are collected
  std::string output;
  StringList key_lines;
};

std::string Repeat(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

TEST(SectionWalkTest, DecidesAtEachHeaderAndPassesOtherLinesExactlyAsWriteLineWould) {
  const std::string many = Repeat("key=value of a kept line\r\n", 30000);  // several reads
  const std::string long_line = "v=" + std::string(300000, 'x');            // spans reads
  const WalkCase cases[] = {
      {"kept lines pass as they stand", "[A]\r\nk=1\r\nl=2\r\n", false, {"A"}, {}, "[A]\r\nk=1\r\nl=2\r\n", {}},
      {"a bare line feed in a kept block gets CR LF", "[A]\r\nk=1\nl=2\r\n", false, {"A"}, {},
       "[A]\r\nk=1\r\nl=2\r\n", {}},
      {"CR CR LF keeps the CR of its own", "[A]\r\nk=1\r\r\n", false, {"A"}, {}, "[A]\r\nk=1\r\r\n", {}},
      {"a bracket that names nothing stays in its section", "[A]\r\nv=a[\r\nw=[ ]\nz=2\r\n[B]\r\nx\r\n", false,
       {"A"}, {}, "[A]\r\nv=a[\r\nw=[ ]\r\nz=2\r\n", {}},
      {"a key line that is also a header starts a section", "[A]\r\nx=[B]\r\ny=1\r\n", false, {"A"}, {},
       "[A]\r\n", {}},
      {"dropped lines are skipped whatever their ends", "[D]\nx\n\r\n\n[K]\r\ny", false, {"K"}, {}, "[K]\r\ny\r\n",
       {}},
      {"an end-of-text byte ends a kept block", "[A]\r\nk=1\r\n\x1A[B]\r\n", false, {"A", "B"}, {},
       "[A]\r\nk=1\r\n", {}},
      {"lines before the first header", "top\r\nbare\n[A]\r\nk=1\r\n", true, {}, {}, "top\r\nbare\r\n", {}},
      {"names match ignoring case", "[Zanto]\r\nk=1\r\n[zANTO]\r\nj=2\r\n", false, {"ZANTO"}, {},
       "[Zanto]\r\nk=1\r\n[zANTO]\r\nj=2\r\n", {}},
      {"key lines of collected sections, as read", "[Z]\r\n k = 1 \r\nno key\r\n=v\r\n\r\n[Y]\r\nq=2\r\n[z]\nj=3",
       false, {}, {"Z"}, "", {" k = 1 ", "j=3"}},
      {"written and collected at once", "[Z]\r\nk=1\nnot a key\r\n", false, {"Z"}, {"Z"},
       "[Z]\r\nk=1\r\nnot a key\r\n", {"k=1"}},
      {"a long kept section across reads, last line without its end", "[A]\r\n" + many + "last", false, {"A"}, {},
       "[A]\r\n" + many + "last\r\n", {}},
      {"a line longer than a read, with a bare line feed", "[A]\r\n" + long_line + "\nnext\r\n", false, {"A"}, {},
       "[A]\r\n" + long_line + "\r\nnext\r\n", {}},
      {"a long dropped section before a kept one", "[D]\r\n" + many + "[K]\r\nk=1\r\n", false, {"K"}, {},
       "[K]\r\nk=1\r\n", {}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("in.ini"), c.input);
    const SectionNameSet written(c.written);
    const SectionNameSet collected(c.collected);
    StringList key_lines;
    {
      LineReader reader(dir.File("in.ini"));
      auto file = platform::CurrentEnv().Open(dir.File("out.ini"), platform::OpenMode::kWrite);
      ASSERT_TRUE(file);
      BufferedWriter out(*file);
      EXPECT_EQ(WalkSections(
                    reader, SectionUse{c.write_before_first, false},
                    [&](std::string_view name) { return SectionUse{written.Contains(name), collected.Contains(name)}; },
                    &out, [&](std::string_view line) { key_lines.emplace_back(line); }),
                1);
      EXPECT_TRUE(out.Flush());
      EXPECT_TRUE(file->Close());
    }
    EXPECT_EQ(ReadBytes(dir.File("out.ini")), c.output);
    EXPECT_EQ(key_lines, c.key_lines);
  }
}

// A `use` that takes two texts gets each header line as read beside its
// name: the bytes around the brackets, blanks and a bare line end included.
TEST(SectionWalkTest, HandsTheHeaderLineToAUseThatTakesIt) {
  ScratchDir dir;
  WriteBytes(dir.File("in.ini"), "top\r\n  [ A ] tail \r\nk=1\n[B]\nx[y]z\r\n[C]");
  StringList seen;
  LineReader reader(dir.File("in.ini"));
  EXPECT_EQ(WalkSections(
                reader, SectionUse{},
                [&](std::string_view name, std::string_view line) {
                  seen.push_back(std::string(name) + "|" + std::string(line));
                  return SectionUse{};
                },
                nullptr, IgnoreKeyLine),
            1);
  EXPECT_EQ(seen, (StringList{"A|  [ A ] tail ", "B|[B]", "y|x[y]z", "C|[C]"}));
}

// A kept block is tested for line ends many bytes at a time: one bare line
// feed, or one carriage return that ends no line, at every offset of the
// block must come out as WriteLine would write it.
TEST(SectionWalkTest, FindsAnOddLineEndAtAnyOffsetOfAKeptBlock) {
  std::string lines;  // lines of 1 to 9 bytes, CR LF each
  for (int i = 0; i < 40; ++i) lines += std::string(1 + i % 9, static_cast<char>('a' + i % 26)) + "\r\n";
  ScratchDir dir;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    std::string input = lines;
    std::string expected = lines;
    if (lines[at] == '\r') {
      input.erase(at, 1);  // a bare line feed
    } else if (lines[at] != '\n') {
      input = lines.substr(0, at) + '\r' + lines.substr(at);  // a carriage return inside a line
      expected = input;
    } else {
      continue;
    }
    SCOPED_TRACE(at);
    WriteBytes(dir.File("in.ini"), "[A]\r\n" + input + "[B]\r\n");
    {
      LineReader reader(dir.File("in.ini"));
      auto file = platform::CurrentEnv().Open(dir.File("out.ini"), platform::OpenMode::kWrite);
      ASSERT_TRUE(file);
      BufferedWriter out(*file);
      EXPECT_EQ(WalkSections(
                    reader, SectionUse{}, [](std::string_view name) { return SectionUse{name == "A", false}; }, &out,
                    IgnoreKeyLine),
                1);
      EXPECT_TRUE(out.Flush());
      EXPECT_TRUE(file->Close());
    }
    EXPECT_EQ(ReadBytes(dir.File("out.ini")), "[A]\r\n" + expected);
  }
}

TEST(SectionWalkTest, ReportsAFileThatDidNotOpen) {
  ScratchDir dir;
  LineReader reader(dir.File("missing.ini"));
  EXPECT_EQ(WalkSections(reader, SectionUse{}, [](std::string_view) { return SectionUse{}; }, nullptr, IgnoreKeyLine), 0);
}

}  // namespace
}  // namespace zevrin
