#include "text/text_ops.h"

#include <algorithm>

#include "platform/platform.h"

namespace zevrin {
namespace {

using platform::HasLeadBytes;
using platform::IsLeadByte;

constexpr std::size_t npos = std::string_view::npos;

// Length of the character that starts at `pos`.
std::size_t CharLength(std::string_view text, std::size_t pos) {
  return (pos + 1 < text.size() && IsLeadByte(static_cast<unsigned char>(text[pos]))) ? 2 : 1;
}

// Lead bytes matter only to text in a double-byte code page.
bool WalksLeadBytes(TextForm form) { return form == TextForm::kCodePage && HasLeadBytes(); }

// Length of the UTF-8 character that starts at `pos`: its first byte and
// the continuation bytes after it.
std::size_t Utf8Length(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  if (static_cast<unsigned char>(text[pos]) >= 0xC0) {
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return end - pos;
}

// Positions in `text` where a match of `pattern` was found on a folded or
// exact copy: both have the same length and the same character boundaries.
std::size_t Find(std::string_view text, std::string_view pattern, int case_flag, TextForm form) {
  if (case_flag != 0) return FindText(text, pattern, form);
  return FindText(UpperCased(text, form), UpperCased(pattern, form), form);
}

}  // namespace

std::size_t FindTextByCharacters(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  for (std::size_t pos = 0; pos < text.size(); pos += CharLength(text, pos)) {
    if (text.compare(pos, pattern.size(), pattern) == 0) return pos;
  }
  return npos;
}

std::string UpperCased(std::string_view text, TextForm form) {
  std::string folded(text);
  if (form == TextForm::kCodePage) {
    platform::UpperCaseInPlace(folded);
  } else {
    for (char& c : folded) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return folded;
}

void UpperCaseInto(std::string_view text, std::string& folded) {
  folded.assign(text);
  platform::UpperCaseInPlace(folded);
}

int ContainsText(std::string_view text, std::string_view pattern, int case_flag, TextForm form) {
  return Find(text, pattern, case_flag, form) != npos ? 1 : 0;
}

int EqualsText(std::string_view a, std::string_view b, int case_flag, TextForm form) {
  if (a.size() != b.size()) return 0;
  if (case_flag != 0) return a == b ? 1 : 0;
  return UpperCased(a, form) == UpperCased(b, form) ? 1 : 0;
}

std::string_view TextBeforeView(std::string_view text, std::string_view delimiter, TextForm form) {
  std::size_t pos = FindText(text, delimiter, form);
  return pos == npos ? text : text.substr(0, pos);
}

std::string_view TextAfterView(std::string_view text, std::string_view delimiter, TextForm form) {
  std::size_t pos = FindText(text, delimiter, form);
  return pos == npos ? std::string_view() : text.substr(pos + delimiter.size());
}

std::string TextBefore(std::string_view text, std::string_view delimiter, TextForm form) {
  return std::string(TextBeforeView(text, delimiter, form));
}

std::string TextAfter(std::string_view text, std::string_view delimiter, TextForm form) {
  return std::string(TextAfterView(text, delimiter, form));
}

std::string_view TrimTextView(std::string_view text, TextForm form) {
  std::size_t begin = 0;
  while (begin < text.size() && IsWhiteSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  std::size_t end = text.size();
  // (No byte of a UTF-8 character outside ASCII is white space.)
  if (!WalksLeadBytes(form)) {
    while (end > begin && IsWhiteSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  } else {
    // Walk forward so that a trail byte is never taken for white space.
    end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
      std::size_t length = CharLength(text, pos);
      if (length == 2 || !IsWhiteSpace(static_cast<unsigned char>(text[pos]))) end = pos + length;
      pos += length;
    }
  }
  return text.substr(begin, end - begin);
}

std::string TrimText(std::string_view text, TextForm form) { return std::string(TrimTextView(text, form)); }

std::string ReverseText(std::string_view text, TextForm form) {
  std::string reversed(text.rbegin(), text.rend());
  if (WalksLeadBytes(form) || form == TextForm::kUtf8) {
    // Put the bytes of each character of more than one back in their order.
    std::size_t out = text.size();
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t length = form == TextForm::kCodePage ? CharLength(text, pos) : Utf8Length(text, pos);
      out -= length;
      reversed.replace(out, length, text.substr(pos, length));
      pos += length;
    }
  }
  return reversed;
}

std::string StripLeading(std::string_view text, std::string_view prefix, TextForm form) {
  if (TextBeforeView(text, prefix, form).empty()) return TextAfter(text, prefix, form);
  return std::string(text);
}

std::string StripTrailing(std::string_view text, std::string_view suffix, TextForm form) {
  return ReverseText(StripLeading(ReverseText(text, form), ReverseText(suffix, form), form), form);
}

std::string ReplaceRepeatedly(std::string_view text, std::string_view pattern,
                              std::string_view replacement, int case_flag, TextForm form) {
  std::string result(text);
  if (ContainsText(replacement, pattern, case_flag, form)) return result;
  // With case ignored the occurrence is found on a folded copy and replaced
  // at the same position in the text itself, so every step removes a real
  // occurrence and the loop ends like the exact one.
  for (std::size_t pos; (pos = Find(result, pattern, case_flag, form)) != npos;) {
    result.replace(pos, pattern.size(), replacement);
  }
  return result;
}

std::string ReplaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement, int case_flag, TextForm form) {
  if (pattern.empty()) return std::string(text);
  std::string result;
  std::string folded_pattern = case_flag == 0 ? UpperCased(pattern, form) : std::string(pattern);
  std::string folded_text = case_flag == 0 ? UpperCased(text, form) : std::string();
  std::string_view search = case_flag == 0 ? std::string_view(folded_text) : text;
  std::size_t done = 0;
  for (;;) {
    std::size_t pos = FindText(search.substr(done), folded_pattern, form);
    if (pos == npos) break;
    result.append(text.substr(done, pos));
    result.append(replacement);
    done += pos + pattern.size();
  }
  result.append(text.substr(done));
  return result;
}

std::string FieldAt(std::string_view text, std::string_view delimiter, int n, TextForm form) {
  if (n < 1) return std::string(text);
  for (int i = 1; i < n; ++i) text = TextAfterView(text, delimiter, form);
  return TrimText(TextBeforeView(text, delimiter, form), form);
}

}  // namespace zevrin
