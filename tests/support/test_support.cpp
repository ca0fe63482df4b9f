#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/platform.h"

namespace zevrin::testing {
namespace fs = std::filesystem;

std::string NativePath(const std::string& core_path) {
#ifdef _WIN32
  return core_path;
#else
  std::string native = core_path;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
#endif
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  fs::path base = fs::temp_directory_path() / "zevrin-tests";
  fs::create_directories(base);
  std::ostringstream name;
  name << "t" << std::rand() << "-" << counter++;
  fs::path dir;
  for (int attempt = 0;; ++attempt) {
    dir = base / (name.str() + "-" + std::to_string(attempt));
    if (fs::create_directory(dir)) break;
  }
  path_ = platform::FromNativePath(dir.string());
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(NativePath(path_), ignored);
}

std::vector<std::string> ScratchDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(NativePath(path_)))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteBytes(const std::string& core_path, const std::string& bytes) {
  fs::create_directories(fs::path(NativePath(core_path)).parent_path());
  std::ofstream out(NativePath(core_path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& core_path) {
  std::ifstream in(NativePath(core_path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& core_path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(NativePath(core_path), ignored));
}

}  // namespace zevrin::testing
