// Text operations: splitting at a delimiter, fields, trimming, tests with or
// without regard to letter case, prefix and suffix removal, replacement,
// decimal integers and string-list searches.
//
// Texts are byte strings in the active code page.  Under a double-byte code
// page a lead byte and the byte after it are one character: searches only
// match where a character begins, trimming and reversal step over such a
// character whole.  Splitting is always exact, at the first occurrence; only
// the tests take a case flag (0 ignores letter case, anything else compares
// exactly).  Tests return exactly 1 or 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zevrin {

using StringList = std::vector<std::string>;

// FindText under a double-byte code page: only positions where a character
// begins.
std::size_t FindTextByCharacters(std::string_view text, std::string_view pattern);
// Position of the first occurrence of `pattern` in `text` (exact, at the
// start of a character), or std::string_view::npos.  The empty pattern
// occurs at 0.
inline std::size_t FindText(std::string_view text, std::string_view pattern) {
  return platform::HasLeadBytes() ? FindTextByCharacters(text, pattern) : text.find(pattern);
}
// A copy upper-cased by the active code page's rules.
std::string UpperCased(std::string_view text);
// The same into `folded`, reusing its storage.
void UpperCaseInto(std::string_view text, std::string& folded);
// Bytes 9 to 13 and 32.
inline bool IsWhiteSpace(unsigned char byte) { return byte == ' ' || (byte >= 9 && byte <= 13); }

std::string IntToText(std::int32_t n);
int ContainsText(std::string_view text, std::string_view pattern, int case_flag);
int EqualsText(std::string_view a, std::string_view b, int case_flag);
std::string TextBefore(std::string_view text, std::string_view delimiter);
std::string TextAfter(std::string_view text, std::string_view delimiter);
std::string TextBetween(std::string_view text, std::string_view open, std::string_view close);
std::string TrimText(std::string_view text);
std::string ReverseText(std::string_view text);
std::string StripLeading(std::string_view text, std::string_view prefix);
std::string StripTrailing(std::string_view text, std::string_view suffix);
// Replaces the first occurrence again and again until none is left; the
// text is returned unchanged when the replacement itself holds the pattern.
std::string ReplaceRepeatedly(std::string_view text, std::string_view pattern,
                              std::string_view replacement, int case_flag);
// Replaces every occurrence in one pass from left to right.  The empty
// pattern returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement, int case_flag);
// Field n (from 1) between delimiters, trimmed; n < 1 gives the text as is.
std::string FieldAt(std::string_view text, std::string_view delimiter, int n);

int IndexOfEqual(const StringList& list, std::string_view text, int case_flag);
int ListHasEqual(const StringList& list, std::string_view text, int case_flag);
// The first element that holds `text`.
int IndexOfContaining(const StringList& list, std::string_view text, int case_flag);
int ListHasContaining(const StringList& list, std::string_view text, int case_flag);

// TrimText, TextBefore and TextAfter as views into `text`, where they save
// a copy; the texts above are built from these.
std::string_view TrimTextView(std::string_view text);
std::string_view TextBeforeView(std::string_view text, std::string_view delimiter);
std::string_view TextAfterView(std::string_view text, std::string_view delimiter);

}  // namespace zevrin
