#include "files/file_ops.h"

#include <cstdio>
#include <vector>

#include "files/path_ops.h"

namespace zevrin {
namespace {

using platform::CurrentEnv;
using platform::OpenMode;

constexpr std::size_t kBlockSize = 1 << 16;

}  // namespace

int FileExists(const std::string& path) {
  if (path.empty()) return 0;
  return CurrentEnv().Open(path, OpenMode::kRead) ? 1 : 0;
}

int CreateDirectories(const std::string& path) {
  std::string parent = DirectoryOf(path);
  if (!parent.empty()) CreateDirectories(parent);
  return CurrentEnv().MakeDirectory(path) ? 1 : 0;
}

std::string MakeUniqueFileName(const std::string& directory) {
  platform::Env& env = CurrentEnv();
  platform::SeedRandom(static_cast<unsigned>(env.TimeInSeconds()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", platform::NextRandom());
    std::string candidate = JoinPath(directory, digits);
    if (env.CreateExclusive(candidate)) return candidate;
  }
  return "";
}

std::string MakeTempFileName() { return MakeUniqueFileName(TempDirectory()); }

int AppendFile(const std::string& source, const std::string& destination) {
  platform::Env& env = CurrentEnv();
  auto from = env.Open(source, OpenMode::kRead);
  CreateDirectories(DirectoryOf(destination));
  auto to = env.Open(destination, OpenMode::kAppend);
  if (!from || !to) return 0;
  std::vector<char> block(kBlockSize);
  for (;;) {
    long got = from->Read(block.data(), block.size());
    if (got < 0) return 0;
    if (got == 0) break;
    if (!to->Write(block.data(), static_cast<std::size_t>(got))) return 0;
  }
  return to->Close() ? 1 : 0;
}

BufferedWriter::BufferedWriter(platform::File& file)
    : file_(file), buffer_(std::make_unique<char[]>(kCapacity)) {}

void BufferedWriter::WriteLarge(std::string_view bytes) {
  Flush();
  if (bytes.size() >= kCapacity) {
    ok_ = ok_ && file_.Write(bytes.data(), bytes.size());
  } else {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
  }
}

bool BufferedWriter::Flush() {
  if (used_ > 0) {
    ok_ = ok_ && file_.Write(buffer_.get(), used_);
    used_ = 0;
  }
  return ok_;
}

int RewriteFile(const std::string& path, const std::function<bool(BufferedWriter&)>& produce) {
  if (path.empty()) return 0;  // names no file
  platform::Env& env = CurrentEnv();
  const std::string target = env.FinalPath(path);
  CreateDirectories(DirectoryOf(target));
  const std::string temp = MakeUniqueFileName(DirectoryOf(target));
  if (temp.empty()) return 0;
  bool done = false;
  if (auto file = env.Open(temp, OpenMode::kWrite)) {
    BufferedWriter writer(*file);
    bool produced = produce(writer);
    // Flush, sync and close whatever happened; the results decide.
    bool flushed = writer.Flush();
    bool synced = flushed && file->Sync();
    bool closed = file->Close();
    done = produced && synced && closed && env.ReplaceFileAtomically(temp, target);
  }
  if (!done) env.RemoveFile(temp);
  return done ? 1 : 0;
}

}  // namespace zevrin
