#include "app/setup_app.h"

#include "app/progress_dialog.h"
#include "files/file_ops.h"
#include "ini/line_io.h"
#include "merge/merge_registrations.h"
#include "platform/platform.h"
#include "text/text_ops.h"

using namespace zevrin;

SetupApp theApp;

SetupApp::SetupApp() = default;
SetupApp::~SetupApp() = default;

bool SetupApp::InitInstance() {
  const std::string command_line = m_lpCmdLine ? m_lpCmdLine : "";
  const std::string source = platform::FromNativePath(FieldAt(command_line, "|", 1));
  const std::string target = platform::FromNativePath(FieldAt(command_line, "|", 2));
  const std::string selection_file = platform::FromNativePath(FieldAt(command_line, "|", 3));
  const std::string options = FieldAt(command_line, "|", 4);
  const bool silent = ContainsText(options, "/SILENT", 0) == 1;

  // The source is opened once, here, and read by the merge: a FIFO or pipe
  // can be read only once.  One that is missing or cannot be opened ends
  // the run before anything is touched.
  LineReader source_reader(platform::CurrentEnv().Open(source, platform::OpenMode::kRead));
  if (source.empty() || !source_reader.is_open()) return false;

  // A read-only target would refuse its new version.  A missing one is no
  // error: the merge creates it.
  platform::CurrentEnv().SetNormalAttributes(target);

  ProgressDialog progress;
  progress.Create();
  progress.CenterWindow();
  if (!silent) progress.ShowWindow();
  progress.UpdateWindow();

  FilterCatalogue catalogue;
  StringList selection;
  // A catalogue or list cut short by a read error would drop entries that
  // belong in the target; a missing one only adds none.
  const bool catalogue_read = LoadFilterCatalogue(catalogue);
  const bool selection_read = LoadSelectionList(selection_file, selection);
  if (catalogue_read && selection_read) {
    MergeRegistrations(source_reader, target, catalogue, selection);
  }

  progress.DestroyWindow();
  return false;
}
