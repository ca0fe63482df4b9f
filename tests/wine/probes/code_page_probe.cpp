// Writes what Windows' own upper-casing and lead-byte test give, so that the
// POSIX layer can be compared with them (tests/wine/code_page_compare.cpp).
//
//   code_page_probe OUTPUT
//
// One result a line; bytes in hexadecimal, code pages in decimal:
//   acp CP               the active code page
//   lead CP XX 0|1       IsDBCSLeadByteEx(CP, XX), for 932, 936, 949, 950
//   convert CP IN OUT    for 932, 936, 949 and 950: each character IN (a
//                        single byte, or a lead byte and a trail byte) that
//                        converts to one UTF-16 unit, upper-cased the way
//                        CharUpperA does it under that code page:
//                        MultiByteToWideChar, CharUpperBuffW,
//                        WideCharToMultiByte.  OUT may be of another length.
//   upper CP IN OUT      CharUpperBuffA itself on each character IN of the
//                        active code page CP (1252 or one of the four),
//                        every single byte that is not a lead byte included
#include <windows.h>

#include <cstdio>

namespace {

const UINT kDoubleByteCodePages[] = {932, 936, 949, 950};

void PrintLine(FILE* out, const char* kind, UINT code_page, const char* in, int in_count,
               const char* result, int result_count) {
  std::fprintf(out, "%s %u ", kind, code_page);
  for (int i = 0; i < in_count; ++i) std::fprintf(out, "%02X", static_cast<unsigned char>(in[i]));
  std::fputc(' ', out);
  for (int i = 0; i < result_count; ++i) std::fprintf(out, "%02X", static_cast<unsigned char>(result[i]));
  std::fputc('\n', out);
}

// Every character of `code_page` that converts to one UTF-16 unit, handed
// to `probe` as its bytes and that unit.  With `every_single_byte`, also the
// single bytes that do not convert (with the unit 0).
template <typename Probe>
void ForEachCharacter(UINT code_page, bool every_single_byte, Probe probe) {
  for (int first = 0; first < 256; ++first) {
    const bool lead = code_page != 1252 && IsDBCSLeadByteEx(code_page, static_cast<BYTE>(first));
    for (int second = 0; second < (lead ? 256 : 1); ++second) {
      const char bytes[2] = {static_cast<char>(first), static_cast<char>(second)};
      const int count = lead ? 2 : 1;
      WCHAR wide[4];
      if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, count, wide, 4) == 1) {
        probe(bytes, count, wide[0]);
      } else if (every_single_byte && !lead) {
        probe(bytes, count, WCHAR{0});
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: code_page_probe OUTPUT\n");
    return 2;
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "code_page_probe: cannot write %s\n", argv[1]);
    return 1;
  }
  const UINT acp = GetACP();
  std::fprintf(out, "acp %u\n", acp);

  for (UINT code_page : kDoubleByteCodePages) {
    for (int b = 0; b < 256; ++b) {
      std::fprintf(out, "lead %u %02X %d\n", code_page, b,
                   IsDBCSLeadByteEx(code_page, static_cast<BYTE>(b)) ? 1 : 0);
    }
    ForEachCharacter(code_page, false, [&](const char* bytes, int count, WCHAR wide) {
      CharUpperBuffW(&wide, 1);
      char upper[8];
      const int upper_count =
          WideCharToMultiByte(code_page, 0, &wide, 1, upper, sizeof upper, nullptr, nullptr);
      PrintLine(out, "convert", code_page, bytes, count, upper, upper_count);
    });
  }

  bool known = acp == 1252;
  for (UINT code_page : kDoubleByteCodePages) known = known || acp == code_page;
  if (known) {
    ForEachCharacter(acp, true, [&](const char* bytes, int count, WCHAR) {
      char in_place[2] = {bytes[0], count > 1 ? bytes[1] : '\0'};
      CharUpperBuffA(in_place, static_cast<DWORD>(count));
      PrintLine(out, "upper", acp, bytes, count, in_place, count);
    });
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
