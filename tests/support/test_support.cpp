/*
 * Gives tests their own directories and byte-exact access to files, using std::filesystem and
 * binary streams. Callers pass core paths, and each helper turns them into the host's form through
 * NativePath just before touching the disk. ScratchDir makes its directory on construction and
 * deletes it on destruction, so files written through File() need no clean-up of their own.
 */
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

namespace zevrin::testing {
namespace fs = std::filesystem;

std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string NativePath(const std::string& core_path) {
#ifdef _WIN32
  return core_path;
#else
  return ForwardSlashes(core_path);
#endif
}

namespace {

fs::path ScratchBase(ScratchIn where) {
  std::error_code error;
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. When it is set, temp_directory_path() below honours it on
  // POSIX.
  if (where == ScratchIn::kMemory && !(tmpdir && *tmpdir) && fs::is_directory("/dev/shm", error)) {
    return "/dev/shm";
  }
  return fs::temp_directory_path();
}

}  // namespace

ScratchDir::ScratchDir(ScratchIn where) {
  // Test processes run side by side, so the name is drawn per process: an
  // unseeded std::rand() gives every process the same names, and a name
  // that another process made and removed again fails create_directory.
  static const unsigned long long process_tag =
      (static_cast<unsigned long long>(std::random_device{}()) << 32) ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  static std::atomic<int> counter{0};
  const fs::path base = ScratchBase(where);
  std::ostringstream name;
  name << "zevrin-tests-" << std::hex << process_tag << "-" << std::dec << counter++;
  fs::path dir;
  // create_directory gives false for a name that exists already, so leaving the loop means this
  // object made the directory and may later delete it. The counter separates directories within a
  // process and the attempt suffix gets past leftovers. After attempts 0 to 100 it throws rather
  // than looping on an unwritable base.
  for (int attempt = 0;; ++attempt) {
    dir = base / (name.str() + "-" + std::to_string(attempt));
    std::error_code error;
    if (fs::create_directory(dir, error)) break;
    if (attempt == 100) throw fs::filesystem_error("cannot make a scratch folder", dir, error);
  }
  path_ = platform::FromNativePath(dir.string());
}

ScratchDir::~ScratchDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ignored;
  fs::remove_all(NativePath(path_), ignored);
}

std::vector<std::string> ScratchDir::Entries() const { return EntriesOf(path_); }

std::vector<std::string> EntriesOf(const std::string& core_dir) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing directory sets error and the loop never starts. The listing does not descend into
  // subdirectories, and it is sorted because the iteration order is unspecified.
  for (fs::directory_iterator it(NativePath(core_dir), error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteBytes(const std::string& core_path, std::string_view bytes) {
  fs::create_directories(fs::path(NativePath(core_path)).parent_path());
  std::ofstream out(NativePath(core_path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check matters, because buffered bytes may fail only when they are flushed.
  out.close();
  return !out.fail();
}

std::string WriteRunFiles(const ScratchDir& dir, const std::string& source,
                          const std::optional<std::string>& target, const std::string& target_name) {
  WriteBytes(dir.File("source.ini"), source);
  if (target) WriteBytes(dir.File(target_name), *target);
  return dir.File(target_name);
}

std::string ReadBytes(const std::string& core_path) {
  std::ifstream in(NativePath(core_path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& core_path) {
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling link still counts as something at the
  // path.
  return fs::exists(fs::symlink_status(NativePath(core_path), ignored));
}

void Remove(const std::string& core_path) {
  std::error_code ignored;
  fs::remove(NativePath(core_path), ignored);
}

std::string FiveDigits(int n) {
  char digits[16];
  // Five is a minimum width: 7 gives "00007", while 123456 keeps its six digits.
  std::snprintf(digits, sizeof digits, "%05d", n);
  return digits;
}

// The literal is split after \x1A because the following e is a hex digit and would be read into
// the escape. The explicit length carries the text past its zero byte, where a plain pointer would
// end it.
const std::string kAwkwardBytes = std::string("a\r\nb\nc\rd\x1A" "e\0f\xFF\x80\r\n", 15);

std::string LargeBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  // Appends rising numbers, each followed by CRLF when divisible by 7 and by a zero byte
  // otherwise. The last step may overshoot, so resize cuts it: size 4 builds "0", CRLF, "1" and a
  // zero byte, then drops the zero byte.
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    bytes += std::to_string(i);
    bytes += i % 7 == 0 ? std::string("\r\n") : std::string(1, '\0');
  }
  bytes.resize(size);
  return bytes;
}

#ifndef _WIN32
ScopedVariable::ScopedVariable(std::string name) : name_(std::move(name)) {
  // The value is copied because the pointer from getenv may not survive a later change of the
  // environment. An unset variable leaves saved_ empty, and the destructor then removes the
  // variable again.
  if (const char* value = std::getenv(name_.c_str())) saved_ = value;
}

ScopedVariable::~ScopedVariable() { Set(saved_); }

void ScopedVariable::Set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}
#endif

}  // namespace zevrin::testing
