#include "app/setup_app.h"

#include <new>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/progress_dialog.h"
#include "app/remove_option.h"
#include "app/run_log.h"
#include "files/file_ops.h"
#include "files/path_ops.h"
#include "ini/line_io.h"
#include "merge/merge_registrations.h"
#include "merge/remove_registrations.h"
#include "platform/platform.h"
#include "text/text_ops.h"

zevrin::SetupApp zevrin::application;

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

constexpr const char* kReasonOutOfMemory = "there was not enough memory";

// The target's identity as the log must not have it: the new version once
// it is in place, or kept beside the old one's name, which someone else
// removed; else the file left at the name.  An old version that is gone
// (replaced, or removed) is not compared: the log, made after it, may get
// its inode (or file index) anew.
void NoteTarget(const RewriteReport& rewrite, std::vector<std::string>& run_files) {
  const bool gone = rewrite.replaced || !rewrite.kept_work.empty();
  run_files.push_back(gone ? rewrite.new_identity : rewrite.old_identity);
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
  // The command line is walked in the platform's form of paths (UTF-8 on
  // Windows), in which no character outside ASCII is "|", a quote or "/".
  const TextForm form = platform::PathForm();
  const std::string source = platform::FromNativePath(FieldAt(command_line, "|", 1, form));
  const std::string target = platform::FromNativePath(FieldAt(command_line, "|", 2, form));
  const std::string selection_file = platform::FromNativePath(FieldAt(command_line, "|", 3, form));
  const std::string options = FieldAt(command_line, "|", 4, form);
  const bool silent = ContainsText(options, "/SILENT", 0, form) == 1;
  const bool removal = HasRemoveOption(options);
  const bool exit_status = HasExitCodeOption(options);
  // A run that ends in none of its outcomes (an exception that escapes it)
  // did not put its result in the target.
  int outcome = kExitOutOfMemory;
  exit_code_ = exit_status ? outcome : 0;
  // Without /LOG nothing is written anywhere.
  const std::string log_path = platform::FromNativePath(LogPathOf(options));
  RunLog log(platform::CurrentEnv().TimeInSeconds(), command_line);
  // What the log must never be: the files this run read or wrote.
  std::vector<std::string> run_files;
  FilterCatalogue catalogue;  // the log's entries point into it
  MergeReport report;
  RemovalReport removal_report;
  bool merging = false;
  bool removing = false;
  auto finish = [&] {
    exit_code_ = exit_status ? outcome : 0;
    if (!log_path.empty()) {
      const std::string program = platform::CurrentEnv().ProgramPath();
      std::vector<std::string> run_paths = {source, target, selection_file, report.rewrite.kept_work,
                                            removal_report.rewrite.kept_work};
      // The program's own file too: Wine, unlike Windows, lets a running
      // program's file be written.
      if (!program.empty()) {
        run_paths.push_back(program);
        run_paths.push_back(JoinPath(DirectoryOf(program), "Zevrin.dat"));
      }
      AppendRunLog(log_path, log, run_files, run_paths);
    }
    return false;
  };

  // The source is opened once, here, and read by the merge: a FIFO or pipe
  // can be read only once.  One that is missing or cannot be opened ends
  // the run before anything is touched.
  LineReader source_reader(OpenSource(source));
  run_files.push_back(source_reader.identity());
  log.Input("source", StateOf(source_reader));
  if (!source_reader.is_open()) {
    const bool missing = source_reader.open_status() == platform::Status::kMissing;
    outcome = missing ? kExitSourceMissing : kExitSourceUnreadable;
    log.LeftAlone(missing ? "the source is missing" : "the source could not be read");
    return finish();
  }

  ProgressDialog progress;
  progress.Create();
  progress.Center();
  if (!silent) progress.Show();
  progress.Paint();

  try {
    StringList selection;
    InputState catalogue_state;
    InputState selection_state;
    // A catalogue or list that exists but cannot be read whole would drop
    // entries that belong in the target; a missing one only adds none.
    // The catalogue is read from the program's folder as it was when the
    // run began (Env::OpenBesideProgram), however long the source kept it.
    const bool catalogue_read = LoadFilterCatalogue(catalogue, &catalogue_state);
    const bool selection_read = LoadSelectionList(selection_file, selection, &selection_state);
    run_files.push_back(catalogue_state.identity);
    run_files.push_back(selection_state.identity);
    log.Input("catalogue", catalogue_state, "entries");
    log.Input("selection list", selection_state, "selected components");
    if (catalogue_read && selection_read && removal) {
      removal_report.detailed = !log_path.empty();
      removing = true;
      RemoveRegistrations(source_reader, target, catalogue, selection, &removal_report);
      NoteTarget(removal_report.rewrite, run_files);
      log.Removal(removal_report);
      outcome = ExitCodeOf(removal_report);
    } else if (catalogue_read && selection_read) {
      report.detailed = !log_path.empty();
      merging = true;
      MergeRegistrations(source_reader, target, catalogue, selection, &report);
      NoteTarget(report.rewrite, run_files);
      log.Merge(report);
      outcome = ExitCodeOf(report);
    } else {
      outcome = catalogue_read ? kExitSelectionUnreadable : kExitCatalogueUnreadable;
      log.LeftAlone(catalogue_read ? "the selection list could not be read" : "the catalogue could not be read");
    }
  } catch (const std::bad_alloc&) {
    // The merge's memory is gone with its stack; what is left of the notes
    // goes too, so that the block can still be written.
    report.DropNotes();
    if (merging) {
      NoteTarget(report.rewrite, run_files);
      if (!report.rewrite.replaced) report.Refuse(RegistrationReport::kOutOfMemory);
    }
    if (removing) {
      removal_report.DropNotes();
      NoteTarget(removal_report.rewrite, run_files);
      if (!removal_report.rewrite.replaced) {
        removal_report.Refuse(RegistrationReport::kOutOfMemory);
        removal_report.nothing_to_remove = false;
      }
      log.Removal(removal_report);
      outcome = ExitCodeOf(removal_report);
    } else if (merging) {
      log.Merge(report);
      outcome = ExitCodeOf(report);
    } else {
      outcome = kExitOutOfMemory;
      log.LeftAlone(kReasonOutOfMemory);
    }
  }

  progress.Destroy();
  return finish();
}

}  // namespace zevrin
