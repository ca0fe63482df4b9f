// How the POSIX layer picks its active code page from the locale.
#pragma once

#include <string_view>

namespace zevrin::platform {

// The code page for a locale character set name as nl_langinfo(CODESET)
// gives it ("SHIFT_JIS", "eucKR", "BIG5-HKSCS", ...), matched without regard
// to letter case, "-" and "_": 932, 936, 949 or 950, else 1252.
int CodePageOfCharacterSet(std::string_view character_set);

// The code page of the character set that the environment's locale
// (LC_ALL, LC_CTYPE, LANG) selects, read afresh on every call without
// touching the program's own locale; 1252 when that locale does not exist.
int CodePageOfEnvironment();

}  // namespace zevrin::platform
