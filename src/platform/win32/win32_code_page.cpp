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

bool Utf16ToActiveCodePage(const std::u16string& text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  // No best fit: a character the code page lacks is not to match another.
  BOOL defaulted = FALSE;
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, nullptr, &defaulted);
  if (size <= 0 || defaulted) return false;
  out.resize(static_cast<std::size_t>(size));
  size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, out.data(), size, nullptr, &defaulted);
  return size > 0 && !defaulted;
}

}  // namespace zevrin::platform

namespace zevrin::platform {

std::u16string ActiveCodePageToUtf16(const std::string& text) {
  if (text.empty()) return std::u16string();
  const int length = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return std::u16string();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), size);
  return std::u16string(wide.begin(), wide.begin() + (size > 0 ? size : 0));
}

}  // namespace zevrin::platform
