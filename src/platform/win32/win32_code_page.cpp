// Upper-casing and lead bytes as USER32 and KERNEL32 do them for the
// system's active (ANSI) code page, which a program cannot switch.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace zevrin::platform {

void UpperCaseInPlace(std::string& text) {
  // CharUpperBuffA, not CharUpperA: the latter stops at the first zero byte,
  // and our texts may hold zero bytes.  One call over the whole text, so that
  // no double-byte character is split between two calls.
  // (A 32-bit program's text always fits a DWORD count.)
  if (!text.empty()) CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
}

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != 0; }

bool HasLeadBytes() {
  static const bool has_lead_bytes = [] {
    CPINFO info;
    return GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1;
  }();
  return has_lead_bytes;
}

int ActiveCodePage() { return static_cast<int>(GetACP()); }

bool SelectCodePage(int code_page) { return code_page == ActiveCodePage(); }

}  // namespace zevrin::platform
