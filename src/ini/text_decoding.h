// Lists written as UTF-16 (a selection list from PowerShell's Out-File, a
// catalogue saved as "Unicode"), read as the active code page's text.
//
// DecodeText wraps an open file: one that starts with a UTF-16 mark (either
// order) is read as UTF-16 and handed on line by line in the active code
// page, without its mark; any other file is handed on as it is.  A line
// that holds a character the code page cannot hold is handed on empty, so
// that it names nothing, and counted.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace zevrin {

// What DecodeText found; valid once the first byte was read.
struct TextDecoding {
  const char* encoding = "";         // "UTF-16LE", "UTF-16BE", or "" for none
  std::size_t unconvertible_lines = 0;
};

// The file, decoded as above; an Opened without a file stays as it is.
// `decoding` must outlive the file.
platform::Opened DecodeText(platform::Opened opened, TextDecoding& decoding);

}  // namespace zevrin
