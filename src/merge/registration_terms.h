// What the merge and the removal mean by a vendor section and a filter id,
// kept in one place so that both read a registration file alike.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "ini/line_grammar.h"
#include "ini/line_io.h"
#include "platform/platform.h"
#include "text/text_ops.h"

namespace zevrin {

inline constexpr std::string_view kVendorWord = "ZANTO";

// An entry value's filter id: its text before the first comma, trimmed.
inline std::string_view FilterIdOf(std::string_view value) { return TrimTextView(TextBeforeView(value, ",")); }

// The entries of a vendor section as they are written again: "FilterNo1",
// "FilterNo2", ... each with its value.
class FilterNumbering {
 public:
  void Restart() { next_ = 1; }
  void Write(BufferedWriter& out, std::string_view value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, next_).ptr;
    out.Write("FilterNo");
    out.Write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    out.Write("=");
    WriteLine(out, value);
    ++next_;
  }

 private:
  std::int32_t next_ = 1;
};

// The line grammar's views, by byte search where the code page allows it.
struct LineParts {
  bool single_bytes = !platform::HasLeadBytes();
  std::string_view FilterIdOf(std::string_view value) const {
    return single_bytes ? single_byte::FieldBefore(value, ',') : zevrin::FilterIdOf(value);
  }
};

// ContainsText(name, "ZANTO", 0) without its allocations.  Two names that
// are equal ignoring case either both hold the vendor word or both lack it,
// so a name with it never matches a foreign name, and one without it never
// matches a vendor name: this test spares most lookups in the name sets.
class VendorWordTest {
 public:
  bool operator()(std::string_view name) {
    UpperCaseInto(name, scratch_);
    return FindText(scratch_, folded_word_) != std::string_view::npos;
  }
  // The name last tested, upper-cased, for the lookups that follow.
  std::string_view folded() const { return scratch_; }

 private:
  const std::string folded_word_ = UpperCased(kVendorWord);
  std::string scratch_;
};

}  // namespace zevrin
