// File operations beyond reading and writing lines: existence, directories
// with their ancestors, reserved temporary names, appending one file to
// another, and the crash-safe rewrite of a file.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zevrin {

// 1 when the file opens for reading (a directory does not), else 0.
int FileExists(const std::string& path);
// Attempts every ancestor, outermost first, then the directory itself.
// Nonzero only when the last one was created by this call.
int CreateDirectories(const std::string& path);
// Reserves a new, empty file named by five decimal digits in `directory`
// (100 candidates drawn from a generator seeded with the time in seconds,
// each created exclusively, never through a link).  Returns its path, or ""
// when every candidate was taken.  The caller owns the file and deletes it.
std::string MakeUniqueFileName(const std::string& directory);
// MakeUniqueFileName in the system's temporary directory.
std::string MakeTempFileName();
// Appends the bytes of `source` to `destination`, creating the destination
// (and its directory) when missing.  1 when every byte was copied, else 0.
int AppendFile(const std::string& source, const std::string& destination);

// Collects small writes into large ones and remembers the first failure.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::File& file);
  void Write(std::string_view bytes) {
    if (used_ + bytes.size() <= kCapacity) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      WriteLarge(bytes);
    }
  }
  // Hands everything buffered to the file.
  bool Flush();
  bool ok() const { return ok_; }

  static constexpr std::size_t kCapacity = 1 << 16;

 private:
  void WriteLarge(std::string_view bytes);

  platform::File& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Writes a new version of `path`: `produce` writes the whole new content
// into a reserved temporary file beside the file (beside the file a link
// names, for a link), which is then flushed, synced and put in place of the
// file in one step.  When `produce` returns false or any step fails, the
// file keeps its old bytes (or stays missing) and the temporary file is
// deleted.  Returns 1 when the new version is in place, else 0.
int RewriteFile(const std::string& path, const std::function<bool(BufferedWriter&)>& produce);

}  // namespace zevrin
