#include "app/remove_option.h"

#include "text/text_ops.h"

namespace zevrin {

bool HasOptionWord(const std::string& options, const char* word) {
  const std::string_view wanted(word);
  // Quoted /LOG paths are blanked out first: their blanks do not split
  // words, and what they hold is no option.
  std::string words = options;
  const std::string folded = UpperCased(options);
  for (std::size_t at = folded.find("/LOG=\""); at != std::string::npos; at = folded.find("/LOG=\"", at)) {
    const std::size_t open = at + 5;
    std::size_t close = folded.find('"', open + 1);
    if (close == std::string::npos) close = folded.size() - 1;
    for (std::size_t i = open; i <= close; ++i) words[i] = '"';
    at = close + 1;
  }
  std::size_t start = 0;
  while (start < words.size()) {
    const std::size_t end = words.find_first_of(" \t", start);
    const std::size_t length = (end == std::string::npos ? words.size() : end) - start;
    if (length == wanted.size() && EqualsText(std::string_view(words).substr(start, length), wanted, 0)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace zevrin
