// The Windows entry point: the part of an application framework that Zevrin
// needs.  The one application object is already constructed by the time
// WinMain runs (static initialisation); WinMain hands it the command line
// and the title, runs it and ends the process with ExitInstance's result.
// No message loop is ever entered: InitInstance does the whole run.
#include <windows.h>

#include "app/setup_app.h"
#include "app/win32/command_line.h"
#include "app/win32/resource.h"

#include <string>

namespace {
// The title and the command-line text are kept for the whole process, as
// the framework keeps them.
char app_title[256];
std::string command_text;
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // Taken from the process's own command line rather than from the runtime's
  // argument, which each runtime cuts in its own way; and in UTF-16, as
  // Windows holds it: the ANSI command line is a best-fit conversion, in
  // which a character the code page lacks becomes "?" or a look-alike (a
  // fullwidth "|" the field separator).
  command_text = zevrin::app::CommandTextOf(GetCommandLineW());
  zevrin::application.m_lpCmdLine = command_text.c_str();
  if (LoadStringA(instance, IDS_APP_TITLE, app_title, sizeof app_title) > 0) {
    zevrin::application.title = app_title;
  }
  try {
    zevrin::application.InitInstance();
  } catch (...) {
    // Out of memory is the only way here; the exit code stays 0 unless
    // /EXITCODE asked for the outcome, and whatever the run did not finish
    // left the target as it was.
  }
  return zevrin::application.ExitInstance();
}
