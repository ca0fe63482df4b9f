// The Windows entry point: the part of an application framework that Zevrin
// needs.  The one application object is already constructed by the time
// WinMain runs (static initialisation); WinMain hands it the command line
// and the title, runs it and ends the process with ExitInstance's result.
// No message loop is ever entered: InitInstance does the whole run.
#include <windows.h>

#include "app/setup_app.h"
#include "app/win32/command_line.h"
#include "app/win32/resource.h"

namespace {
// The title is kept for the whole process, as the framework keeps it.
char app_title[256];
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // Taken from the process's own command line rather than from the runtime's
  // argument, which each runtime cuts in its own way.
  theApp.m_lpCmdLine = zevrin::app::TextAfterProgramName(GetCommandLineA());
  if (LoadStringA(instance, IDS_APP_TITLE, app_title, sizeof app_title) > 0) {
    theApp.m_pszAppName = app_title;
  }
  try {
    theApp.InitInstance();
  } catch (...) {
    // Out of memory is the only way here; the exit code stays 0 unless
    // /EXITCODE asked for the outcome, and whatever the run did not finish
    // left the target as it was.
  }
  return theApp.ExitInstance();
}
