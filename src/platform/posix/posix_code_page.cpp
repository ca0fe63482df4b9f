// The active code page on POSIX: chosen from the locale's character set at
// first use, served from the generated tables in code_page_tables.cpp.
//
// Character sets and their code pages:
//   Shift_JIS, SJIS, CP932, Windows-31J, MS_Kanji, Shift_JISX0213   932
//   GBK, GB2312, EUC-CN, GB18030, CP936                              936
//   EUC-KR, CP949, UHC                                               949
//   Big5, Big5-HKSCS, CP950                                          950
//   anything else (UTF-8, ISO-8859-1, ...)                           1252
// GB18030 counts as 936: Windows never runs with GB18030 as its ANSI code
// page (a Chinese system uses 936), and GB18030's one- and two-byte forms
// are 936's characters.  A four-byte form has an ASCII digit as its second
// and fourth byte, so it is taken as two double-byte characters; none of
// its bytes is ever upper-cased on its own.
#include "platform/posix/posix_code_page.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix/code_page_tables.h"
#include "platform/platform.h"

namespace zevrin::platform {

namespace {

struct CharacterSetName {
  std::string_view name;  // upper case, without "-" and "_"
  int code_page;
};

constexpr CharacterSetName kCharacterSets[] = {
    {"SHIFTJIS", 932}, {"SJIS", 932},  {"CP932", 932},     {"WINDOWS31J", 932}, {"MSKANJI", 932},
    {"MS932", 932},    {"WINDOWS932", 932}, {"SHIFTJISX0213", 932},
    {"GBK", 936},      {"GB2312", 936}, {"EUCCN", 936},    {"GB18030", 936},    {"CP936", 936},
    {"MS936", 936},    {"WINDOWS936", 936},
    {"EUCKR", 949},    {"CP949", 949},  {"UHC", 949},      {"MS949", 949},      {"WINDOWS949", 949},
    {"BIG5", 950},     {"BIG5HKSCS", 950}, {"CP950", 950}, {"MS950", 950},      {"WINDOWS950", 950},
};

constexpr int kDefaultCodePage = 1252;

std::atomic<const CodePageTable*> g_active{nullptr};

const CodePageTable& TableOf(int code_page) {
  const CodePageTable* table = FindCodePageTable(code_page);
  return table != nullptr ? *table : *FindCodePageTable(kDefaultCodePage);
}

const CodePageTable& ActiveSlow() {
  const CodePageTable* table = &TableOf(CodePageOfEnvironment());
  const CodePageTable* expected = nullptr;
  // Another thread may have got here first; its choice stands.
  if (!g_active.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) table = expected;
  return *table;
}

inline const CodePageTable& Active() {
  const CodePageTable* table = g_active.load(std::memory_order_acquire);
  if (table == nullptr) [[unlikely]] return ActiveSlow();
  return *table;
}

}  // namespace

int CodePageOfCharacterSet(std::string_view character_set) {
  std::string key;
  key.reserve(character_set.size());
  for (char c : character_set) {
    if (c == '-' || c == '_') continue;
    key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (const CharacterSetName& entry : kCharacterSets) {
    if (entry.name == key) return entry.code_page;
  }
  return kDefaultCodePage;
}

int CodePageOfEnvironment() {
  // A locale object of its own, so that the program's locale (setlocale)
  // stays as it is.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return kDefaultCodePage;
  const char* codeset = nl_langinfo_l(CODESET, locale);
  const int code_page = CodePageOfCharacterSet(codeset != nullptr ? codeset : "");
  freelocale(locale);
  return code_page;
}

void UpperCaseInPlace(std::string& text) {
  const CodePageTable& table = Active();
  unsigned char* bytes = reinterpret_cast<unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Eight ASCII bytes at a time, as long as they come: in every table an
  // ASCII byte is a character of its own, and only a to z change (a test
  // holds the tables to that).
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    if ((word & kHigh) != 0) break;
    // The high bit of a byte: set at "a" and above, and above "z".
    const std::uint64_t from_a = word + 0x1F1F1F1F1F1F1F1Full;
    const std::uint64_t past_z = word + 0x0505050505050505ull;
    word ^= ((from_a ^ past_z) & kHigh) >> 2;
    std::memcpy(bytes + i, &word, 8);
  }
  if (!table.has_lead_bytes) {
    for (; i < size; ++i) bytes[i] = table.upper[bytes[i]];
    return;
  }
  for (; i < size; ++i) {
    const unsigned char byte = bytes[i];
    const unsigned char byte_class = table.byte_class[byte];
    if (byte_class == 0) {
      bytes[i] = table.upper[byte];
      continue;
    }
    // A lead byte and the byte after it are one character.  A lead byte at
    // the very end is a character of its own, and has no case.
    if (i + 1 == size) break;
    if (byte_class & kCasedLeadByte) {
      const auto character = static_cast<std::uint16_t>(byte << 8 | bytes[i + 1]);
      const std::uint16_t upper = UpperDoubleByte(table, character);
      bytes[i] = static_cast<unsigned char>(upper >> 8);
      bytes[i + 1] = static_cast<unsigned char>(upper & 0xFF);
    }
    ++i;
  }
}

bool IsLeadByte(unsigned char byte) { return (Active().byte_class[byte] & kLeadByte) != 0; }

bool HasLeadBytes() { return Active().has_lead_bytes; }

int ActiveCodePage() { return Active().code_page; }

namespace {

// The character set that converted text is to be in: the locale's, unless
// a test chose another code page; plain ASCII (the C locale) counts as
// 1252, as the active code page does.
std::string TargetCharacterSet() {
  static const std::string codeset = [] {
    std::string name;
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (locale != static_cast<locale_t>(nullptr)) {
      const char* text = nl_langinfo_l(CODESET, locale);
      name = text != nullptr ? text : "";
      freelocale(locale);
    }
    return name;
  }();
  const int active = ActiveCodePage();
  if (codeset.empty() || codeset == "ANSI_X3.4-1968" || CodePageOfCharacterSet(codeset) != active) {
    return "CP" + std::to_string(active);
  }
  return codeset;
}

// One converter per thread, kept while the character set stays: opening
// one costs more than converting a line.
struct Converter {
  std::string character_set;
  iconv_t handle = reinterpret_cast<iconv_t>(-1);
  ~Converter() {
    if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
  }
};

iconv_t ConverterTo(const std::string& character_set) {
  thread_local Converter converter;
  if (converter.handle == reinterpret_cast<iconv_t>(-1) || converter.character_set != character_set) {
    if (converter.handle != reinterpret_cast<iconv_t>(-1)) iconv_close(converter.handle);
    converter.handle = iconv_open(character_set.c_str(), "UTF-16LE");
    converter.character_set = character_set;
  }
  // Back to the initial state, whatever the last conversion left.
  if (converter.handle != reinterpret_cast<iconv_t>(-1)) iconv(converter.handle, nullptr, nullptr, nullptr, nullptr);
  return converter.handle;
}

iconv_t ConverterFrom(const std::string& character_set) {
  thread_local Converter converter;
  if (converter.handle == reinterpret_cast<iconv_t>(-1) || converter.character_set != character_set) {
    if (converter.handle != reinterpret_cast<iconv_t>(-1)) iconv_close(converter.handle);
    converter.handle = iconv_open("UTF-16LE", character_set.c_str());
    converter.character_set = character_set;
  }
  if (converter.handle != reinterpret_cast<iconv_t>(-1)) iconv(converter.handle, nullptr, nullptr, nullptr, nullptr);
  return converter.handle;
}

}  // namespace

bool Utf16ToActiveCodePage(const std::u16string& text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  iconv_t converter = ConverterTo(TargetCharacterSet());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string input;
  input.reserve(text.size() * 2);
  for (char16_t unit : text) {
    input += static_cast<char>(unit & 0xFF);
    input += static_cast<char>(unit >> 8);
  }
  // Without //TRANSLIT: a character the set lacks is an error (EILSEQ).
  std::string converted(text.size() * 4 + 16, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* to = converted.data();
  std::size_t to_left = converted.size();
  const std::size_t done = iconv(converter, &in, &in_left, &to, &to_left);
  const bool ok = done != static_cast<std::size_t>(-1) && in_left == 0 &&
                  iconv(converter, nullptr, nullptr, &to, &to_left) != static_cast<std::size_t>(-1);
  if (!ok) return false;
  converted.resize(converted.size() - to_left);
  out = std::move(converted);
  return true;
}

std::u16string ActiveCodePageToUtf16(const std::string& text) {
  std::u16string out;
  if (text.empty()) return out;
  iconv_t converter = ConverterFrom(TargetCharacterSet());
  if (converter == reinterpret_cast<iconv_t>(-1)) return out;
  std::string converted(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = converted.data();
  std::size_t to_left = converted.size();
  while (in_left > 0) {
    if (iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG || to_left < 2) break;
    // A byte that is no character here: a substitute, and on.
    *to++ = static_cast<char>(0xFD);
    *to++ = static_cast<char>(0xFF);
    to_left -= 2;
    ++in;
    --in_left;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
  }
  const std::size_t bytes = converted.size() - to_left;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(converted[i]) |
                                 static_cast<unsigned char>(converted[i + 1]) << 8);
  }
  return out;
}

bool SelectCodePage(int code_page) {
  const CodePageTable* table = FindCodePageTable(code_page);
  if (table == nullptr) return false;
  g_active.store(table, std::memory_order_release);
  return true;
}

}  // namespace zevrin::platform
