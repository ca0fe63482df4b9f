// The zevrin command: the program's arguments, joined by single spaces, are
// the command-line text, so a shell's word splitting changes nothing.
// Prints nothing and exits 0 on every path unless the options field holds
// /EXITCODE (then the run's outcome code, app/exit_status.h), except that `--help` or
// `--version` as the only argument prints the usage or the version instead
// of running a merge.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app/setup_app.h"
#include "platform/platform.h"

namespace {

const char kUsage[] =
    "Usage: zevrin 'SOURCE | TARGET | SELECTION | OPTIONS'\n"
    "       zevrin --help | --version\n"
    "\n"
    "Merges the filter registrations of the file SOURCE into the file TARGET,\n"
    "or with /REMOVE takes them out again. The arguments, joined by single\n"
    "blanks, are one text of four fields separated by '|'. Quote the text in\n"
    "a shell, which would otherwise take each '|' for a pipe. Blanks around a\n"
    "field are not part of it; quotes inside the text are not removed.\n"
    "\n"
    "  SOURCE     the product's registration file; when it is missing,\n"
    "             nothing is done\n"
    "  TARGET     the filter manager's registration file, replaced whole\n"
    "  SELECTION  the list of the components the user selected (with\n"
    "             /REMOVE: the components being removed)\n"
    "  OPTIONS    /SILENT     no progress window (zevrin never shows one)\n"
    "             /REMOVE     as a word of its own: remove the registrations\n"
    "                         of SOURCE from TARGET instead of merging\n"
    "             /LOG=path   append an account of the run to the file path;\n"
    "                         a path with blanks in double quotes:\n"
    "                         /LOG=\"/var/log/setup logs/zevrin.log\"\n"
    "             /REMOVE     take the source's registrations out instead\n"
    "             /EXITCODE   exit with the code of the run's outcome:\n"
    "                         0 when the target holds the result, else 1 to 13\n"
    "\n"
    "Example: zevrin 'filters.ini | registry.ini | selection.txt | /LOG=z.log'\n"
    "\n"
    "The filter catalogue Zevrin.dat is read from the directory of the\n"
    "program. zevrin prints nothing and, without /EXITCODE, always exits\n"
    "with code 0.\n";

const char kVersion[] = "zevrin " ZEVRIN_VERSION "\n";

// Writes TEXT to standard output; the exit code stays 0 regardless.
void Print(const char* text) {
  std::fwrite(text, 1, std::strlen(text), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Print(kUsage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    Print(kVersion);
    return 0;
  }
  std::string command_line;
  try {
    // The platform layer fixes the program's folder (and so its catalogue)
    // when it is made: here, before anything can wait.
    zevrin::platform::CurrentEnv();
    for (int i = 1; i < argc; ++i) {
      if (i > 1) command_line += ' ';
      command_line += argv[i];
    }
    zevrin::application.m_lpCmdLine = command_line.c_str();
    zevrin::application.InitInstance();
  } catch (...) {
    // Out of memory is the only way here; the exit code stays 0 unless
    // /EXITCODE asked for the outcome, which InitInstance did not reach.
  }
  return zevrin::application.ExitInstance();
}
