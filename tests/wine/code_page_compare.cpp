// Compares the POSIX layer's upper-casing and lead bytes with what
// code_page_probe.exe wrote under Wine.
//
//   code_page_compare PROBE_OUTPUT...
//
// (one output for each active code page the probe ran under)
//
// Every "lead", "convert" and "upper" line is checked against
// IsLeadByte/UpperCaseInPlace under the same code page.  Where Windows
// changes a character's length (its upper-case form, or the character
// itself, does not convert back to the same number of bytes: Windows writes
// "?" or a shorter form), the POSIX layer keeps the character as it is;
// those are listed apart and expected to be unchanged.  Exit status 1 when
// anything else differs.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

using zevrin::platform::IsLeadByte;
using zevrin::platform::SelectCodePage;
using zevrin::platform::UpperCaseInPlace;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

struct Line {
  std::string kind;
  int code_page = 0;
  std::string in;
  std::string out;
};

struct Counts {
  int lead_bytes = 0;
  int converted = 0;
  int upper_cased = 0;
  int differences = 0;
  std::vector<std::string> kept;  // Windows changes the length; we keep it
};

bool Select(int code_page) {
  static int selected = 0;
  if (code_page == selected) return true;
  if (!SelectCodePage(code_page)) return false;
  selected = code_page;
  return true;
}

std::string Ours(const std::string& in) {
  std::string text = in;
  UpperCaseInPlace(text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: code_page_compare PROBE_OUTPUT...\n";
    return 2;
  }
  // Each probe run writes the lead bytes and conversions again; each result
  // is taken once.
  std::vector<Line> lines;
  std::set<std::tuple<std::string, int, std::string>> seen;
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i]);
    if (!file) {
      std::cerr << "code_page_compare: cannot read " << argv[i] << "\n";
      return 2;
    }
    std::string text;
    while (std::getline(file, text)) {
      std::istringstream fields(text);
      Line line;
      std::string in;
      std::string out;
      fields >> line.kind >> line.code_page >> in >> out;
      line.in = line.kind == "lead" ? in : FromHex(in);
      line.out = line.kind == "lead" ? out : FromHex(out);
      if (line.kind != "acp" && seen.insert({line.kind, line.code_page, line.in}).second) {
        lines.push_back(line);
      }
    }
  }

  // Characters whose conversion back changes their length.
  std::map<std::pair<int, std::string>, std::string> length_changes;
  for (const Line& line : lines) {
    if (line.kind == "convert" && line.out.size() != line.in.size()) {
      length_changes[{line.code_page, line.in}] = line.out;
    }
  }

  std::map<int, Counts> counts;
  int total_differences = 0;
  for (const Line& line : lines) {
    Counts& c = counts[line.code_page];
    if (!Select(line.code_page)) {
      std::cout << "code page " << line.code_page << " cannot be selected\n";
      ++c.differences;
      continue;
    }
    if (line.kind == "lead") {
      ++c.lead_bytes;
      const auto byte = static_cast<unsigned char>(std::stoi(line.in, nullptr, 16));
      const bool windows = line.out == "1";
      if (IsLeadByte(byte) != windows) {
        std::cout << "differs: lead " << line.code_page << " " << line.in << ": Windows "
                  << windows << ", ours " << IsLeadByte(byte) << "\n";
        ++c.differences;
      }
      continue;
    }
    if (line.kind != "convert" && line.kind != "upper") {
      std::cout << "unknown line kind " << line.kind << "\n";
      ++c.differences;
      continue;
    }
    ++(line.kind == "convert" ? c.converted : c.upper_cased);
    const std::string ours = Ours(line.in);
    const auto change = length_changes.find({line.code_page, line.in});
    const bool windows_changes_length = change != length_changes.end();
    if (windows_changes_length) {
      if (line.kind == "convert") c.kept.push_back(ToHex(line.in) + "->" + ToHex(change->second));
      if (ours == line.in) continue;
    } else if (ours == line.out) {
      continue;
    }
    std::cout << "differs: " << line.kind << " " << line.code_page << " " << ToHex(line.in)
              << ": Windows " << ToHex(line.out) << ", ours " << ToHex(ours) << "\n";
    ++c.differences;
  }

  for (const auto& [code_page, c] : counts) {
    std::cout << "code page " << code_page << ": " << c.lead_bytes << " lead-byte tests, "
              << c.converted << " characters converted, " << c.upper_cased
              << " characters through CharUpperBuffA, " << c.differences << " differences\n";
    if (!c.kept.empty()) {
      std::cout << "  kept as they are where Windows changes the length (" << c.kept.size() << "):";
      for (const std::string& k : c.kept) std::cout << " " << k;
      std::cout << "\n";
    }
    total_differences += c.differences;
  }
  return total_differences == 0 ? 0 : 1;
}
