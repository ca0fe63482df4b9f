// attributes.exe FILE [MASK]: prints FILE's attributes as four hex digits
// after setting them to MASK (hex) when given; prints "missing" for a file
// that is not there.  Exits 2 when setting fails.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: attributes.exe FILE [MASK]\n");
    return 125;
  }
  if (argc == 3 && !SetFileAttributesA(argv[1], std::strtoul(argv[2], nullptr, 16))) {
    std::fprintf(stderr, "attributes.exe: cannot set %s (%lu)\n", argv[1], GetLastError());
    return 2;
  }
  DWORD attributes = GetFileAttributesA(argv[1]);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    std::printf("missing\n");
  } else {
    std::printf("%04lx\n", attributes);
  }
  return 0;
}
