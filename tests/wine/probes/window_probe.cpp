// window_probe.exe: prints what Windows knows about every top-level dialog
// window (class "#32770") and its controls, without sending a single
// message: the program under test runs no message loop and would never
// answer one.
//
// Output, one line per window and one per control:
//   dialog <hwnd> visible=<0|1> foreground=<0|1> rect=<l>,<t>,<r>,<b> work=<l>,<t>,<r>,<b> style=<hex> exstyle=<hex> text=<text>
//   control <hwnd> class=<name> id=<id> visible=<0|1> rect=<l>,<t>,<r>,<b> style=<hex> text=<text>
// Texts are printed with "\n" for a line feed, "\\" for a backslash and
// "\xNN" for any other byte outside printable ASCII.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\r') {
      out += "\\r";
    } else if (*p == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(*p));
      out += hex;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string Text(HWND window) {
  // For a window of another process this reads the text that the system
  // keeps; no WM_GETTEXT is sent.
  char text[1024] = "";
  GetWindowTextA(window, text, sizeof text);
  return Escaped(text);
}

void PrintRect(const char* name, const RECT& r) {
  std::printf(" %s=%ld,%ld,%ld,%ld", name, r.left, r.top, r.right, r.bottom);
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  char class_name[256] = "";
  GetClassNameA(control, class_name, sizeof class_name);
  RECT rect{};
  GetWindowRect(control, &rect);
  std::printf("control %p class=%s id=%d visible=%d", static_cast<void*>(control), class_name,
              static_cast<int>(static_cast<short>(GetWindowLongA(control, GWL_ID))),
              IsWindowVisible(control) ? 1 : 0);
  PrintRect("rect", rect);
  std::printf(" style=%08lx text=%s\n", static_cast<unsigned long>(GetWindowLongA(control, GWL_STYLE)),
              Text(control).c_str());
  return TRUE;
}

BOOL CALLBACK PrintDialog(HWND window, LPARAM) {
  char class_name[256] = "";
  GetClassNameA(window, class_name, sizeof class_name);
  if (std::string(class_name) != "#32770") return TRUE;
  RECT rect{};
  GetWindowRect(window, &rect);
  RECT work{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  std::printf("dialog %p visible=%d foreground=%d", static_cast<void*>(window),
              IsWindowVisible(window) ? 1 : 0, GetForegroundWindow() == window ? 1 : 0);
  PrintRect("rect", rect);
  PrintRect("work", work);
  std::printf(" style=%08lx exstyle=%08lx text=%s\n",
              static_cast<unsigned long>(GetWindowLongA(window, GWL_STYLE)),
              static_cast<unsigned long>(GetWindowLongA(window, GWL_EXSTYLE)), Text(window).c_str());
  EnumChildWindows(window, PrintControl, 0);
  return TRUE;
}

}  // namespace

int main() {
  EnumWindows(PrintDialog, 0);
  return 0;
}
