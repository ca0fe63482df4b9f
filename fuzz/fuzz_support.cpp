/*
 * Turns an input of libFuzzer into one FuzzOne call, with the code page made active first. The
 * helpers cut the input into views and write them to files in a directory that lives as long as
 * the process, so files of one input are still there for the next.
 */
#include "fuzz_support.h"

#include "ini/line_io.h"
#include "platform/platform.h"

namespace zevrin::fuzz {
namespace {

int SelectCodePageFor(std::uint8_t selector) {
  static constexpr int kCodePages[] = {1252, 932, 936, 949, 950};
  // Selector 7 gives 7 % 5 = 2, so 936; targets that read flag bits share this byte.
  int code_page = kCodePages[selector % 5];
  if (!platform::SelectCodePage(code_page)) Fail("code page not available", __FILE__, __LINE__);
  return code_page;
}

}  // namespace

const testing::ScratchDir& WorkDir() {
  static const testing::ScratchDir scratch(testing::ScratchIn::kMemory);
  return scratch;
}

RunFiles PutRunFiles(const std::vector<std::string_view>& parts) {
  RunFiles files{WorkDir().File("source.ini"), WorkDir().File("target.ini"), WorkDir().File("Zevrin.dat"),
                 WorkDir().File("selection.txt")};
  FUZZ_CHECK(testing::WriteBytes(files.source, parts[0]));
  FUZZ_CHECK(testing::WriteBytes(files.catalogue, parts[2]));
  FUZZ_CHECK(testing::WriteBytes(files.selection, parts[3]));
  // A target left by the previous input would otherwise pass for this one's.
  testing::Remove(files.target);
  return files;
}

std::vector<std::string_view> Split(std::string_view data, std::size_t parts) {
  static constexpr std::string_view kSeparator = "\n====\n";
  std::vector<std::string_view> pieces;
  // Stops one piece short, so that further separators stay in the last piece.
  while (pieces.size() + 1 < parts) {
    std::size_t at = data.find(kSeparator);
    if (at == std::string_view::npos) break;
    pieces.push_back(data.substr(0, at));
    data.remove_prefix(at + kSeparator.size());
  }
  pieces.push_back(data);
  // With `parts` 4, "a\n====\nb" has given two pieces; two empty ones are added.
  pieces.resize(parts);
  return pieces;
}

bool ReadAllLines(const std::string& core_path, StringList& lines, bool* utf8_mark) {
  lines.clear();
  LineReader reader(core_path);
  int read = ReadLines(reader, [&](std::string_view line) { lines.emplace_back(line); });
  if (utf8_mark) *utf8_mark = reader.has_utf8_mark();
  return read == 1;
}

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "check failed: %s (%s:%d)\n", what, file, line);
  // Abort skips static destructors, so WorkDir's is not run.
  std::abort();
}

}  // namespace zevrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int code_page = zevrin::fuzz::SelectCodePageFor(data[0]);
  zevrin::fuzz::FuzzOne(data[0], code_page, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
