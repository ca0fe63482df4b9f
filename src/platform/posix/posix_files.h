// Open files of the POSIX layer.  Internal to src/platform/posix/.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace zevrin::platform::posix {

Opened Failure(Status status, int error);
Opened NotRegular();

class WriteBehindWorker;

// A file on its descriptor, which it closes.
class PosixFile : public File {
 public:
  explicit PosixFile(int fd);
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  long Read(char* buffer, std::size_t size) override;
  bool Write(const char* data, std::size_t size) override;
  // Waits for a write handed to the worker (set_write_behind) and reports
  // its failure; nothing else is buffered at this level.
  bool Flush() override;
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
  // Writes of most of a stream buffer (more than half of kBehindSize, at
  // most all of it) then go to a worker thread, which makes the write and
  // starts the writeback while the caller makes the next buffer; a write
  // that fails there is reported by the next call (Write, Flush, Sync,
  // Close, Read, Rewind), as if it had been that call's.
  void set_write_behind() { write_behind_ = true; }
  static constexpr std::size_t kBehindSize = std::size_t{1} << 18;
  // A write that fails (a full disk, a file-size limit) cuts the file back
  // to `size`, so that no part of what was being written stays.
  void set_cut_back_to(long long size) { cut_back_to_ = size; }

 private:
  friend class WriteBehindWorker;

  // The result, with the system's words for errno noted when it failed.
  bool Noted(bool ok);

  // Starts the writeback of what was written since the last start, once
  // that is enough to be worth a call.
  void WriteBehind(std::size_t size);
  // Waits until the worker has written all it was handed; false (with its
  // error noted) when one of those writes failed.
  bool Settle();
  // Writes all of `data` and starts its writeback as due; the worker's
  // step, and the caller's where there is no worker.
  bool WriteNow(const char* data, std::size_t size);

  int fd_;
  bool locked_ = false;
  bool write_behind_ = false;
  long long written_ = 0;       // bytes written, while write_behind_
  long long written_back_ = 0;  // of them, those whose writeback is started
  long long cut_back_to_ = -1;
  std::string error_;
  // Made at the second write of a whole buffer, so that a file written in
  // one call never starts a thread; null where it could not be made.
  std::unique_ptr<WriteBehindWorker> worker_;
  bool worker_tried_ = false;
  int whole_writes_ = 0;
};

// An open descriptor as an Opened, with its size when it is a regular file.
Opened Wrap(int fd);
// Opens a file to read it: a regular file or a FIFO, nothing else.
Opened OpenForReadingAt(int dir, const std::string& native);
Opened OpenForReading(const std::string& native);

}  // namespace zevrin::platform::posix
