// Open files of the POSIX layer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/posix_files.h"
#include "platform/posix/posix_paths.h"

namespace zevrin::platform::posix {
namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// The thread that makes a write-behind file's writes.  It is handed copies
// of whole buffers, two at most at a time, and writes them in the order
// handed; once one fails it writes none after it, as a caller that stops at
// the first failure would.  It makes no call but write and sync_file_range
// (no allocation, no message text), and takes no signal: every signal that
// the process handles goes to the thread that runs the merge.
class WriteBehindWorker {
 public:
  // Null when the thread or its buffers cannot be had: the file is then
  // written by its caller, as without a worker.
  static std::unique_ptr<WriteBehindWorker> Start(PosixFile& file);
  ~WriteBehindWorker();
  WriteBehindWorker(const WriteBehindWorker&) = delete;
  WriteBehindWorker& operator=(const WriteBehindWorker&) = delete;

  // Copies `data` for the thread to write, once a buffer is free.  Returns
  // 0, or the errno of a write handed earlier that failed (then nothing is
  // handed).
  int Hand(const char* data, std::size_t size);
  // Waits until every write handed is made; 0 or the errno of the first
  // that failed.
  int Settle();

 private:
  explicit WriteBehindWorker(PosixFile& file) : file_(file) {}
  static void* Main(void* self);
  void Loop();

  PosixFile& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  static constexpr int kBuffers = 1;
  std::unique_ptr<char[]> buffers_[kBuffers];
  std::size_t sizes_[kBuffers] = {};
  int first_ = 0;   // the buffer written next
  int queued_ = 0;  // buffers handed and not yet written (the one being written included)
  int error_ = 0;
  bool stop_ = false;
  pthread_t thread_{};
};

std::unique_ptr<WriteBehindWorker> WriteBehindWorker::Start(PosixFile& file) {
  std::unique_ptr<WriteBehindWorker> worker(new (std::nothrow) WriteBehindWorker(file));
  if (!worker) return nullptr;
  for (auto& buffer : worker->buffers_) {
    buffer.reset(new (std::nothrow) char[PosixFile::kBehindSize]);
    if (!buffer) return nullptr;
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return nullptr;
  // It needs little of a stack: its calls go straight to the system.
  (void)::pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
  // The thread starts with every signal held back, and keeps them so.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int made = ::pthread_create(&worker->thread_, &attributes, &WriteBehindWorker::Main, worker.get());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attributes);
  return made == 0 ? std::move(worker) : nullptr;
}

WriteBehindWorker::~WriteBehindWorker() {
  if (!buffers_[kBuffers - 1]) return;  // never started
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  ::pthread_join(thread_, nullptr);
}

int WriteBehindWorker::Hand(const char* data, std::size_t size) {
  int slot;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return error_ != 0 || queued_ < kBuffers; });
    if (error_ != 0) return error_;
    slot = (first_ + queued_) % kBuffers;
  }
  // A buffer not handed is the caller's alone: copied without the lock,
  // while the thread writes the other.
  std::memcpy(buffers_[slot].get(), data, size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[slot] = size;
    ++queued_;
  }
  changed_.notify_all();
  return 0;
}

int WriteBehindWorker::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queued_ == 0; });
  return error_;
}

void* WriteBehindWorker::Main(void* self) {
  static_cast<WriteBehindWorker*>(self)->Loop();
  return nullptr;
}

void WriteBehindWorker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || queued_ > 0; });
    if (queued_ == 0) return;
    const int slot = first_;
    const bool failed = error_ != 0;
    lock.unlock();
    int error = 0;
    if (!failed && !file_.WriteNow(buffers_[slot].get(), sizes_[slot])) error = errno;
    lock.lock();
    if (error != 0) error_ = error;
    first_ = (first_ + 1) % kBuffers;
    --queued_;
    changed_.notify_all();
  }
}


Opened Failure(Status status, int error) {
  Opened result;
  result.status = status;
  result.error = ::strerror(error);
  return result;
}

Opened NotRegular() {
  Opened result;
  result.status = Status::kNotRegular;
  result.error = "not a regular file";
  return result;
}

bool PosixFile::Noted(bool ok) {
  if (!ok) error_ = ::strerror(errno);
  return ok;
}

PosixFile::PosixFile(int fd) : fd_(fd) {}

PosixFile::~PosixFile() {
  worker_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool PosixFile::Settle() {
  if (!worker_) return true;
  const int error = worker_->Settle();
  if (error == 0) return true;
  errno = error;
  return Noted(false);
}

bool PosixFile::WriteNow(const char* data, std::size_t size) {
  if (!WriteAll(fd_, data, size)) return false;
  if (write_behind_) WriteBehind(size);
  return true;
}

long PosixFile::Read(char* buffer, std::size_t size) {
  if (!Settle()) return -1;
  for (;;) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) {
      Noted(false);
      return -1;
    }
  }
}

bool PosixFile::Write(const char* data, std::size_t size) {
  if (write_behind_ && size > kBehindSize / 2 && size <= kBehindSize && cut_back_to_ < 0) {
    // The first whole buffer is written here: a file of one buffer and its
    // rest never pays for a thread.
    if (!worker_ && !worker_tried_ && ++whole_writes_ >= 2) {
      worker_tried_ = true;
      worker_ = WriteBehindWorker::Start(*this);
    }
    if (worker_) {
      const int error = worker_->Hand(data, size);
      if (error == 0) return true;
      errno = error;
      return Noted(false);
    }
  }
  // Anything else (a short write, a line longer than a buffer) is written
  // here, after what the worker holds.
  if (!Settle()) return false;
  if (Noted(WriteNow(data, size))) return true;
  if (cut_back_to_ >= 0) {
    const int error = errno;
    (void)!::ftruncate(fd_, static_cast<off_t>(cut_back_to_));
    errno = error;
  }
  return false;
}

void PosixFile::WriteBehind(std::size_t size) {
  written_ += static_cast<long long>(size);
#ifdef SYNC_FILE_RANGE_WRITE
  // 1 MiB: 0.90x of the time without on the 70 MB pair, where 256 KiB
  // and 4 MiB do no better.
  constexpr long long kStep = 1 << 20;
  if (written_ - written_back_ < kStep) return;
  // Only a start: it does not wait for the writes to complete, and its failure
  // is the final sync's to report.
  const int saved = errno;
  (void)::sync_file_range(fd_, written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
  errno = saved;
  written_back_ = written_;
#endif
}

bool PosixFile::Flush() { return Settle() && fd_ >= 0; }

bool PosixFile::Sync() { return Settle() && Noted(::fsync(fd_) == 0); }

bool PosixFile::Close() {
  const bool settled = Settle();
  worker_.reset();
  int fd = fd_;
  fd_ = -1;
  // By hand: an flock goes with the open file, which a copy of the
  // descriptor elsewhere would keep open.
  if (locked_ && fd >= 0) ::flock(fd, LOCK_UN);
  return Noted(fd >= 0 && ::close(fd) == 0) && settled;
}

bool PosixFile::Rewind() { return Settle() && Noted(::lseek(fd_, 0, SEEK_SET) == 0); }

std::string PosixFile::Identity() const { return IdentityOf(fd_); }

Opened Wrap(int fd) {
  Opened result;
  result.file = std::make_unique<PosixFile>(fd);
  result.status = Status::kOk;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) result.size = static_cast<long long>(info.st_size);
  return result;
}

// Opens a file to read it: a regular file or a FIFO.  A FIFO is opened the
// blocking way, as any reader would open it; anything else that is not a
// regular file (a directory, a device, a socket) is not opened at all, as
// opening a device can have effects of its own.
Opened OpenForReadingAt(int dir, const std::string& native) {
  struct stat info;
  if (::fstatat(dir, native.c_str(), &info, 0) != 0) return Failure(StatusOf(errno), errno);
  if (S_ISFIFO(info.st_mode)) {
    int fd = RetryOpenAt(dir, native, O_RDONLY | O_NOCTTY);
    return fd < 0 ? Failure(StatusOf(errno), errno) : Wrap(fd);
  }
  if (!S_ISREG(info.st_mode)) return NotRegular();
  // Non-blocking in case the name was swapped for a device in between.
  int fd = RetryOpenAt(dir, native, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure(StatusOf(errno), errno);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return NotRegular();
  }
  return Wrap(fd);
}

Opened OpenForReading(const std::string& native) { return OpenForReadingAt(AT_FDCWD, native); }

}  // namespace zevrin::platform::posix
