#include "app/win32/command_line.h"

namespace zevrin::app {
namespace {
bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }
}  // namespace

const char* TextAfterProgramName(const char* command_line) {
  const char* p = command_line;
  // Where the C runtime's start-up code ends the name, so that the fields
  // that any Windows program would see are the ones we see: a quoted name
  // ends at its closing quote, whatever follows it.
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    if (*p == '"') ++p;
  } else {
    while (static_cast<unsigned char>(*p) > ' ') ++p;
  }
  while (IsBlank(*p)) ++p;
  return p;
}

}  // namespace zevrin::app
