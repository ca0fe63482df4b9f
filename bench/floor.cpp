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
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: floor SOURCE TARGET OUT\n");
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
