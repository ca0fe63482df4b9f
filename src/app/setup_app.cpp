#include "app/setup_app.h"

#include "app/progress_dialog.h"
#include "app/remove_option.h"
#include "app/run_log.h"
#include "files/file_ops.h"
#include "ini/line_io.h"
#include "merge/merge_registrations.h"
#include "merge/remove_registrations.h"
#include "platform/platform.h"
#include "text/text_ops.h"

zevrin::SetupApp theApp;

namespace zevrin {

SetupApp::SetupApp() = default;
SetupApp::~SetupApp() = default;

namespace {

platform::Opened OpenSource(const std::string& source) {
  if (source.empty()) {  // names no file: the system is not asked
    platform::Opened none;
    none.status = platform::Status::kMissing;
    return none;
  }
  return platform::CurrentEnv().Open(source, platform::OpenMode::kRead);
}

InputState StateOf(const LineReader& reader) {
  InputState state;
  state.status = reader.is_open() ? platform::Status::kOk : reader.open_status();
  state.error = reader.open_error();
  state.size = reader.size();
  return state;
}

}  // namespace

bool SetupApp::InitInstance() {
  const std::string command_line = m_lpCmdLine ? m_lpCmdLine : "";
  const std::string source = platform::FromNativePath(FieldAt(command_line, "|", 1));
  const std::string target = platform::FromNativePath(FieldAt(command_line, "|", 2));
  const std::string selection_file = platform::FromNativePath(FieldAt(command_line, "|", 3));
  const std::string options = FieldAt(command_line, "|", 4);
  const bool silent = ContainsText(options, "/SILENT", 0) == 1;
  const bool removal = HasRemoveOption(options);
  // Without /LOG nothing is written anywhere.
  const std::string log_path = platform::FromNativePath(LogPathOf(options));
  RunLog log(platform::CurrentEnv().TimeInSeconds(), command_line);
  auto finish = [&] {
    if (!log_path.empty()) AppendRunLog(log_path, log.text());
    return false;
  };

  // The source is opened once, here, and read by the merge: a FIFO or pipe
  // can be read only once.  One that is missing or cannot be opened ends
  // the run before anything is touched.
  LineReader source_reader(OpenSource(source));
  log.Input("source", StateOf(source_reader));
  if (!source_reader.is_open()) {
    log.LeftAlone(source_reader.open_status() == platform::Status::kMissing ? "the source is missing"
                                                                            : "the source could not be read");
    return finish();
  }

  ProgressDialog progress;
  progress.Create();
  progress.Center();
  if (!silent) progress.Show();
  progress.Paint();

  FilterCatalogue catalogue;
  StringList selection;
  InputState catalogue_state;
  InputState selection_state;
  // A catalogue or list that exists but cannot be read whole would drop
  // entries that belong in the target; a missing one only adds none.
  const bool catalogue_read = LoadFilterCatalogue(catalogue, &catalogue_state);
  const bool selection_read = LoadSelectionList(selection_file, selection, &selection_state);
  log.Input("catalogue", catalogue_state, "entries");
  log.Input("selection list", selection_state, "selected components");
  if (catalogue_read && selection_read && removal) {
    RemovalReport report;
    report.detailed = !log_path.empty();
    RemoveRegistrations(source_reader, target, catalogue, selection, &report);
    log.Removal(report);
  } else if (catalogue_read && selection_read) {
    MergeReport report;
    report.detailed = !log_path.empty();
    MergeRegistrations(source_reader, target, catalogue, selection, &report);
    log.Merge(report);
  } else {
    log.LeftAlone(catalogue_read ? "the selection list could not be read" : "the catalogue could not be read");
  }

  progress.Destroy();
  return finish();
}

}  // namespace zevrin
