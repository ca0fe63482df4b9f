// save_in_place.exe FILE CONTENT READY TRIGGER DONE: stands for a filter
// manager that saves its file in place.  Opens FILE for writing, sharing
// reading only (as .NET's File.WriteAllText and most editors do), writes
// READY once it holds it, and waits until TRIGGER exists (at most a
// minute).  Then it empties FILE through that handle, writes the first half
// of CONTENT's bytes, waits half a second, writes the rest, closes FILE and
// writes DONE.  With TRIGGER "now", the save is under way when READY is
// written: FILE is emptied and holds the first half, and the rest follows a
// second later.  Exits 2 when a file does not open or a write fails.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool WriteAll(HANDLE file, const char* data, DWORD size) {
  DWORD written = 0;
  return size == 0 || (WriteFile(file, data, size, &written, nullptr) && written == size);
}

void Touch(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: save_in_place.exe FILE CONTENT READY TRIGGER DONE\n");
    return 125;
  }
  std::vector<char> content;
  if (FILE* in = std::fopen(argv[2], "rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
      content.insert(content.end(), buffer, buffer + got);
    }
    std::fclose(in);
  } else {
    std::fprintf(stderr, "save_in_place.exe: cannot read %s\n", argv[2]);
    return 2;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "save_in_place.exe: cannot open %s (%lu)\n", argv[1], GetLastError());
    return 2;
  }
  const bool now = std::strcmp(argv[4], "now") == 0;
  const DWORD half = static_cast<DWORD>(content.size() / 2);
  auto first_half = [&] {
    return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file) &&
           WriteAll(file, content.data(), half) && FlushFileBuffers(file);
  };
  bool saved = !now || first_half();
  Touch(argv[3]);
  if (now) {
    Sleep(1000);
  } else {
    for (int waited = 0; waited < 60000; waited += 5) {
      if (GetFileAttributesA(argv[4]) != INVALID_FILE_ATTRIBUTES) break;
      Sleep(5);
    }
    saved = first_half() && (Sleep(500), true);
  }
  saved = saved && WriteAll(file, content.data() + half, static_cast<DWORD>(content.size()) - half);
  CloseHandle(file);
  Touch(argv[5]);
  if (!saved) {
    std::fprintf(stderr, "save_in_place.exe: the save failed (%lu)\n", GetLastError());
    return 2;
  }
  return 0;
}
