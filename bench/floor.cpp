// The floor for a streaming merge: what any program that reads a source
// and a target line by line and writes one new target must do at least.
// It reads both files in 256 KiB blocks, finds every line end, writes the
// bytes it read into a new file beside OUT, syncs it and renames it to OUT.
//
//   floor SOURCE TARGET OUT
//
// Exit status 0 when OUT was written, 1 otherwise.  Prints the number of
// line ends to standard output only when asked with a fourth argument, so
// that the search cannot be left out by the compiler either way.
//
//   floor --run SOURCE TARGET CATALOGUE SELECTION
//
// makes the file-system calls of a whole run that replaces TARGET: it reads
// the catalogue and the selection list, opens TARGET's folder, takes an
// exclusive lock on a lock file beside TARGET, reads the source and the
// target, writes both into a new file beside TARGET, syncs it, renames it
// over TARGET, syncs the folder and removes the lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 256 * 1024;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Copies the file at `path` to `out`, counting its line ends.
bool CopyLines(const char* path, int out, std::vector<char>& block, long long& line_ends) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  for (;;) {
    ssize_t got = read(in, block.data(), block.size());
    if (got < 0) {
      close(in);
      return false;
    }
    if (got == 0) break;
    const char* at = block.data();
    const char* end = at + got;
    while (const void* feed = memchr(at, '\n', static_cast<size_t>(end - at))) {
      ++line_ends;
      at = static_cast<const char*>(feed) + 1;
    }
    if (!WriteAll(out, block.data(), static_cast<size_t>(got))) {
      close(in);
      return false;
    }
  }
  return close(in) == 0;
}

// The whole-run floor (--run).
int Run(const char* source, const char* target, const char* catalogue, const char* selection) {
  std::vector<char> block(kBlock);
  long long line_ends = 0;
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool ok = sink >= 0 && CopyLines(catalogue, sink, block, line_ends) && CopyLines(selection, sink, block, line_ends);
  const std::string path(target);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0;
  const std::string lock_name = name + ".floor-lock";
  const int lock = ok ? openat(dir, lock_name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  ok = ok && lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
  const std::string work_name = name + ".floor-work";
  const int out = ok ? openat(dir, work_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  ok = ok && out >= 0 && CopyLines(source, out, block, line_ends) && CopyLines(target, out, block, line_ends);
  ok = ok && fchmod(out, 0644) == 0 && fsync(out) == 0;
  ok = ok && renameat(dir, work_name.c_str(), dir, name.c_str()) == 0;
  ok = out >= 0 && close(out) == 0 && ok;
  ok = ok && fsync(dir) == 0;
  ok = ok && unlinkat(dir, lock_name.c_str(), 0) == 0;
  if (lock >= 0) close(lock);
  if (dir >= 0) close(dir);
  if (sink >= 0) close(sink);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--run") == 0) return Run(argv[2], argv[3], argv[4], argv[5]);
  if (argc < 4) {
    fprintf(stderr, "usage: floor SOURCE TARGET OUT\n       floor --run SOURCE TARGET CATALOGUE SELECTION\n");
    return 2;
  }
  const std::string work = std::string(argv[3]) + ".floor-work";
  int out = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  std::vector<char> block(kBlock);
  long long line_ends = 0;
  bool ok = CopyLines(argv[1], out, block, line_ends) && CopyLines(argv[2], out, block, line_ends);
  ok = ok && fsync(out) == 0;
  ok = close(out) == 0 && ok;
  ok = ok && rename(work.c_str(), argv[3]) == 0;
  if (argc > 4) printf("%lld\n", line_ends);
  return ok ? 0 : 1;
}
