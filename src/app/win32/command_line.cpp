#include "app/win32/command_line.h"

namespace zevrin::app {
namespace {
bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }
}  // namespace

const char* TextAfterProgramName(const char* command_line) {
  const char* p = command_line;
  // The name ends at the first blank outside quotes, so that a quoted path
  // with blanks in it, or a name only partly quoted, is skipped whole.
  bool quoted = false;
  for (; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(*p)) {
      break;
    }
  }
  while (IsBlank(*p)) ++p;
  return p;
}

}  // namespace zevrin::app
