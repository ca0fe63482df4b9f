// File operations beyond reading and writing lines: the names a run
// reserves beside a file, the buffered writer, and the crash-safe, locked
// rewrite of a file.  The run opens its source once and writes the target
// only through RewriteFile.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zevrin {

// Draws up to 100 five-digit names from the generator seeded with the time
// in seconds and returns the first that `take` accepts, or "".
template <typename Take>
std::string DrawName(Take&& take) {
  platform::SeedRandom(static_cast<unsigned>(platform::CurrentEnv().TimeInSeconds()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", platform::NextRandom());
    if (take(std::string(digits))) return digits;
  }
  return "";
}

// Collects small writes into large ones and remembers the first failure.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::File& file, std::size_t capacity = kCapacity);
  void Write(std::string_view bytes) {
    if (used_ + bytes.size() <= capacity_) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      WriteLarge(bytes);
    }
  }
  // Hands everything buffered to the file.
  bool Flush();
  // Flushes, then hands every byte that it hands to its file to `also` as
  // well, until called again (nullptr: no longer); `also` must not fail.
  void Tee(platform::File* also) {
    Flush();
    also_ = also;
  }
  bool ok() const { return ok_; }
  // Bytes handed to the file so far.
  long long handed() const { return handed_; }

  static constexpr std::size_t kCapacity = 1 << 16;
  // For a file on disk: each write call costs the system a fixed amount
  // beyond its bytes, which a larger buffer pays less often.
  static constexpr std::size_t kFileCapacity = 1 << 18;

 private:
  void WriteLarge(std::string_view bytes);

  platform::File& file_;
  platform::File* also_ = nullptr;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  long long handed_ = 0;
  bool ok_ = true;
};

// How long a run waits for another run on the same file to finish.
inline constexpr int kLockWaitMilliseconds = 120 * 1000;

// Why a rewrite did or did not put its new version in place.
struct RewriteReport {
  bool replaced = false;
  platform::Status status = platform::Status::kOk;  // of the step that failed
  std::string error;                                 // the system's words for it
  bool had_old = false;                              // the file existed
  long long old_size = -1;                           // its size, when it did
  long long new_size = 0;                            // bytes written
  // Where the new version was left when the old file went missing during
  // the replacement and the new one could not take its name ("" otherwise).
  std::string kept_work;
  // Not replaced because someone else saved the file during the rewrite
  // (Replacement::Changed): the rewrite may begin again.
  bool changed = false;
  std::string old_identity;                          // of the file replaced
  std::string new_identity;                          // of its new version
};

// Reserves a work file for `replacement` with a name from DrawName; nullptr
// when every candidate was taken.
platform::File* ReserveWorkFile(platform::Replacement& replacement);
// A private scratch file beside the file being replaced, for bytes that
// must be read twice; empty Opened when every candidate was taken.
platform::Opened ReserveScratchFile(platform::Replacement& replacement);

// What `produce` is given: the old content (status kMissing when there is
// none), the replacement (for scratch files) and the writer of the new one.
using Producer =
    std::function<bool(platform::Opened& current, platform::Replacement& replacement, BufferedWriter& out)>;

// Writes a new version of `path` under the run's lock on it: `produce`
// writes the whole new content into a work file reserved beside the file
// (beside the file a link names, for a link), which gets the old file's
// properties, is flushed, synced and put in place in one step.  When the
// file exists but is not a regular file, cannot be read or locked, when
// `produce` returns false or any step fails, the file keeps its old bytes
// (or stays missing) and the work file is deleted, unless the old file
// vanished meanwhile: then the work file is kept (RewriteReport::kept_work).  Returns 1 when the new
// version is in place, else 0.
int RewriteFile(const std::string& path, const Producer& produce, RewriteReport* report = nullptr);

}  // namespace zevrin
