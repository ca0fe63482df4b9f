#include "platform/platform.h"

#include <cstdio>
#include <cstdint>


namespace zevrin::platform {

// Defined by the platform's own layer (posix/ or win32/).
Env& PlatformEnv();

namespace {
Env* current_env = nullptr;
}

Env& CurrentEnv() { return current_env ? *current_env : PlatformEnv(); }

void SetEnv(Env* env) { current_env = env; }

namespace {

// "~" and 16 hex digits of the FNV-1a hash of a name's bytes.  Every run
// must find the same lock file, including a run of another version of
// Zevrin at the same moment (an upgrade while a setup runs), so the mark is
// the one those versions give and never keyed.
std::string LockHashMark(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  char hex[20];
  std::snprintf(hex, sizeof hex, "~%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

constexpr std::size_t kSuffixLength = sizeof kLockSuffix - 1;
constexpr std::size_t kMarkLength = 17;

}  // namespace

std::string LockFileName(std::string_view name, std::size_t longest) {
  if (name.size() + kSuffixLength <= longest) return std::string(name) + kLockSuffix;
  return std::string(name.substr(0, longest - kSuffixLength - kMarkLength)) + LockHashMark(name) + kLockSuffix;
}

std::wstring LockFileName(std::wstring_view name, std::size_t longest) {
  const std::string suffix = kLockSuffix;
  if (name.size() + kSuffixLength <= longest) return std::wstring(name) + std::wstring(suffix.begin(), suffix.end());
  std::string bytes;  // the units, low byte first, on every machine
  for (wchar_t unit : name) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>((unit >> 8) & 0xFF);
  }
  std::size_t kept = longest - kSuffixLength - kMarkLength;
  // A high surrogate stays with its low one.
  if (kept > 0 && name[kept - 1] >= 0xD800 && name[kept - 1] <= 0xDBFF) --kept;
  const std::string mark = LockHashMark(bytes) + suffix;
  return std::wstring(name.substr(0, kept)) + std::wstring(mark.begin(), mark.end());
}

}  // namespace zevrin::platform
