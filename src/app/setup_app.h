// The application object and the run.
#pragma once

namespace zevrin {

class SetupApp {
 public:
  SetupApp();
  virtual ~SetupApp();

  // The whole run: split the command line, stop when the source is missing,
  // show the progress window unless told "/SILENT", load the catalogue and
  // the selection list, merge (or, with "/REMOVE", remove), destroy the
  // window.  False on every path, so that no message loop is ever entered.
  virtual bool InitInstance();
  // The exit code: 0, as no message loop has run, unless the options field
  // holds "/EXITCODE": then the code of the run's outcome (app/exit_status.h).
  virtual int ExitInstance() { return exit_code_; }

  // The command-line text after the program's name and the blanks after it,
  // exactly as the platform hands it over, in its form of paths: on Windows
  // the UTF-16 command line as UTF-8, on POSIX the arguments' bytes.  Set
  // by the entry point.
  const char* m_lpCmdLine = "";
  // The application title ("Zevrin", string resource 57344 on Windows).
  const char* title = "Zevrin";

 private:
  int exit_code_ = 0;
};

}  // namespace zevrin

// The one application object, which the entry point runs: a global, so that
// it is there, constructed, before anything of the run begins.
namespace zevrin {
extern SetupApp application;
}  // namespace zevrin
