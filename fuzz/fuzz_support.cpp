#include "fuzz_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ini/line_io.h"
#include "platform/platform.h"

namespace zevrin::fuzz {
namespace fs = std::filesystem;

namespace {

std::string Native(const std::string& core_path) {
  std::string native = core_path;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

struct Scratch {
  Scratch() {
    // TMPDIR when it is set (fuzz/run.sh gives each run its own, as a
    // target that stops at its time limit or at a finding skips the
    // clean-up below), else tmpfs when there is one.
    std::error_code error;
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path base = tmpdir && *tmpdir                       ? fs::path(tmpdir)
                    : fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path();
    std::string pattern = (base / "zevrin-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) Fail("no scratch directory", __FILE__, __LINE__);
    native = pattern;
    core = platform::FromNativePath(native);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(native, ignored);
  }
  std::string native;
  std::string core;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

}  // namespace

const std::string& WorkDir() { return TheScratch().core; }

std::string WorkFile(const std::string& name) { return WorkDir() + "\\" + name; }

void Put(const std::string& core_path, std::string_view bytes) {
  std::ofstream out(Native(core_path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write a scratch file", __FILE__, __LINE__);
}

std::string Get(const std::string& core_path) {
  std::ifstream in(Native(core_path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Remove(const std::string& core_path) {
  std::error_code ignored;
  fs::remove(Native(core_path), ignored);
}

StringList WorkDirEntries() {
  StringList names;
  for (const auto& entry : fs::directory_iterator(TheScratch().native))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string_view> Split(std::string_view data, std::size_t parts) {
  static constexpr std::string_view kSeparator = "\n====\n";
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < parts) {
    std::size_t at = data.find(kSeparator);
    if (at == std::string_view::npos) break;
    pieces.push_back(data.substr(0, at));
    data.remove_prefix(at + kSeparator.size());
  }
  pieces.push_back(data);
  pieces.resize(parts);
  return pieces;
}

int SelectCodePageFor(std::uint8_t selector) {
  static constexpr int kCodePages[] = {1252, 932, 936, 949, 950};
  int code_page = kCodePages[selector % 5];
  if (!platform::SelectCodePage(code_page)) Fail("code page not available", __FILE__, __LINE__);
  return code_page;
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
  std::abort();
}

}  // namespace zevrin::fuzz
