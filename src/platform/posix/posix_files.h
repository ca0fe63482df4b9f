// Open files of the POSIX layer.  Internal to src/platform/posix/.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zevrin::platform::posix {

Opened Failure(Status status, int error);
Opened NotRegular();

// A file on its descriptor, which it closes.
class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  long Read(char* buffer, std::size_t size) override;
  bool Write(const char* data, std::size_t size) override;
  // Nothing is buffered at this level.
  bool Flush() override { return fd_ >= 0; }
  bool Sync() override;
  bool Close() override;
  bool Rewind() override;
  std::string ErrorText() const override { return error_; }
  std::string Identity() const override;

  int fd() const { return fd_; }
  // Takes the descriptor of a file made after this object (which then
  // holds none), so that nothing is left to allocate once the file exists.
  void Adopt(int fd) { fd_ = fd; }
  // The file holds an flock that Close releases before it closes.
  void set_locked() { locked_ = true; }
  // The file is written once from its start and synced at its end: the
  // system is asked to start writing each few MiB to disk as they come,
  // so that the disk works while the rest is made and the final sync
  // waits only for the last of it.  Durability is the final sync's alone.
  void set_write_behind() { write_behind_ = true; }
  // A write that fails (a full disk, a file-size limit) cuts the file back
  // to `size`, so that no part of what was being written stays.
  void set_cut_back_to(long long size) { cut_back_to_ = size; }

 private:
  // The result, with the system's words for errno noted when it failed.
  bool Noted(bool ok);

  // Starts the writeback of what was written since the last start, once
  // that is enough to be worth a call.
  void WriteBehind(std::size_t size);

  int fd_;
  bool locked_ = false;
  bool write_behind_ = false;
  long long written_ = 0;       // bytes written, while write_behind_
  long long written_back_ = 0;  // of them, those whose writeback is started
  long long cut_back_to_ = -1;
  std::string error_;
};

// An open descriptor as an Opened, with its size when it is a regular file.
Opened Wrap(int fd);
// Opens a file to read it: a regular file or a FIFO, nothing else.
Opened OpenForReadingAt(int dir, const std::string& native);
// The same by path, refusing (kFailed) a file that another user's link in a
// shared folder leads to, or that has more than one name in a folder that
// everyone may write to.
Opened OpenForReading(const std::string& native);
// Whether the open folder is one that everyone may write to.
bool InSharedFolder(int folder);

}  // namespace zevrin::platform::posix
