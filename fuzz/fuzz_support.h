// What the fuzz targets share besides tests/support (whole-file reading and
// writing, directory listings): libFuzzer's entry point, which chooses the
// active code page and calls the target's FuzzOne; one scratch directory
// for the process; the split of one input into several files; and a check
// that aborts, so that libFuzzer records the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "text/text_ops.h"

namespace zevrin::fuzz {

// The process's own directory (in TMPDIR, or on tmpfs when the machine has
// one); created on first use and removed at exit.
const testing::ScratchDir& WorkDir();

// One input, as each target defines it.  libFuzzer's entry point (in
// fuzz_support.cpp) skips an empty input, makes one of the code pages the
// product knows (1252, 932, 936, 949, 950) active, chosen by the first
// byte, `selector`, and hands the rest over as `input`; a target may read
// more choices from the selector's bits.
void FuzzOne(std::uint8_t selector, int code_page, std::string_view input);

// The input cut at every "\n====\n" into exactly `parts` pieces; missing
// pieces are empty, the last one takes the rest.
std::vector<std::string_view> Split(std::string_view data, std::size_t parts);

// The files of one run in WorkDir: the source, the catalogue and the
// selection list written from parts 0, 2 and 3 of an input (of Split's 4),
// the target removed, for the target to write part 1 as it needs.
struct RunFiles {
  std::string source;
  std::string target;
  std::string catalogue;
  std::string selection;
};
RunFiles PutRunFiles(const std::vector<std::string_view>& parts);

// The lines of a file as the line reader gives them, and whether it had a
// UTF-8 mark.  False when it did not open or a read failed.
bool ReadAllLines(const std::string& core_path, StringList& lines, bool* utf8_mark = nullptr);

[[noreturn]] void Fail(const char* what, const char* file, int line);

}  // namespace zevrin::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zevrin::fuzz::Fail(#condition, __FILE__, __LINE__))
