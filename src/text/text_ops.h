// Text operations: splitting at a delimiter, fields, trimming, tests with or
// without regard to letter case, prefix and suffix removal and replacement.
//
// Texts are byte strings in the active code page.  Under a double-byte code
// page a lead byte and the byte after it are one character: searches only
// match where a character begins, trimming and reversal step over such a
// character whole.  Splitting is always exact, at the first occurrence; only
// the tests take a case flag (0 ignores letter case, anything else compares
// exactly).  Tests return exactly 1 or 0.
//
// Each operation that walks characters also takes the text's form: a path
// or the command line on Windows is UTF-8 (platform::PathForm), where only
// ASCII letters have case and every byte below 0x80 is a character of its
// own; file contents are always in the code page, the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zevrin {

using StringList = std::vector<std::string>;
using platform::TextForm;

// FindText under a double-byte code page: only positions where a character
// begins.
std::size_t FindTextByCharacters(std::string_view text, std::string_view pattern);
// Position of the first occurrence of `pattern` in `text` (exact, at the
// start of a character), or std::string_view::npos.  The empty pattern
// occurs at 0.
// In UTF-8 a byte search finds characters only: no character's bytes hold
// another character.
inline std::size_t FindText(std::string_view text, std::string_view pattern, TextForm form = TextForm::kCodePage) {
  return form == TextForm::kCodePage && platform::HasLeadBytes() ? FindTextByCharacters(text, pattern) : text.find(pattern);
}
// A copy upper-cased by the active code page's rules (UTF-8: ASCII letters).
std::string UpperCased(std::string_view text, TextForm form = TextForm::kCodePage);
// The same into `folded`, reusing its storage.
void UpperCaseInto(std::string_view text, std::string& folded);
// Bytes 9 to 13 and 32.
inline bool IsWhiteSpace(unsigned char byte) { return byte == ' ' || (byte >= 9 && byte <= 13); }

int ContainsText(std::string_view text, std::string_view pattern, int case_flag, TextForm form = TextForm::kCodePage);
int EqualsText(std::string_view a, std::string_view b, int case_flag, TextForm form = TextForm::kCodePage);
std::string TextBefore(std::string_view text, std::string_view delimiter, TextForm form = TextForm::kCodePage);
std::string TextAfter(std::string_view text, std::string_view delimiter, TextForm form = TextForm::kCodePage);
std::string TrimText(std::string_view text, TextForm form = TextForm::kCodePage);
std::string ReverseText(std::string_view text, TextForm form = TextForm::kCodePage);
std::string StripLeading(std::string_view text, std::string_view prefix, TextForm form = TextForm::kCodePage);
std::string StripTrailing(std::string_view text, std::string_view suffix, TextForm form = TextForm::kCodePage);
// Replaces the first occurrence again and again until none is left; the
// text is returned unchanged when the replacement itself holds the pattern.
std::string ReplaceRepeatedly(std::string_view text, std::string_view pattern,
                              std::string_view replacement, int case_flag, TextForm form = TextForm::kCodePage);
// Replaces every occurrence in one pass from left to right.  The empty
// pattern returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement, int case_flag, TextForm form = TextForm::kCodePage);
// Field n (from 1) between delimiters, trimmed; n < 1 gives the text as is.
std::string FieldAt(std::string_view text, std::string_view delimiter, int n, TextForm form = TextForm::kCodePage);

// TrimText, TextBefore and TextAfter as views into `text`, where they save
// a copy; the texts above are built from these.
std::string_view TrimTextView(std::string_view text, TextForm form = TextForm::kCodePage);
std::string_view TextBeforeView(std::string_view text, std::string_view delimiter, TextForm form = TextForm::kCodePage);
std::string_view TextAfterView(std::string_view text, std::string_view delimiter, TextForm form = TextForm::kCodePage);

}  // namespace zevrin
