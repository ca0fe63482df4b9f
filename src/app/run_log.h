// The log a run appends to when the options field holds /LOG=path: one
// block of lines per run that says what each input held, what the merge
// kept and dropped, and whether the target was replaced or why not.
// Writing it never changes anything else about the run.
#pragma once

#include <string>
#include <vector>

#include "merge/catalogue.h"
#include "merge/merge_registrations.h"
#include "merge/remove_registrations.h"

namespace zevrin {

// The path after "/LOG=" (any letter case) in the options field: a
// double-quoted text, or the text up to the next blank or the end; "" when
// the field has none.
std::string LogPathOf(const std::string& options);

class RunLog {
 public:
  // Starts the block with the time and the four fields as received.
  RunLog(long long time_in_seconds, const std::string& command_line);

  void Input(const char* what, const InputState& state, const char* counted = nullptr);
  // The merge's sections and entries, and the outcome it reached.  The
  // entries are not copied: the report (and the catalogue its entries point
  // into) must outlive the writing of the block.
  void Merge(const MergeReport& report);
  // The removal's sections and entries, and the outcome it reached; its
  // entries, like the merge's, are not copied.
  void Removal(const RemovalReport& report);
  // The target left as it was before the merge ran.
  void LeftAlone(const std::string& why);

  // The whole block, ending with its empty line.
  std::string Text() const;
  // Writes the block: in one write when it is smaller than kPieceSize,
  // else in pieces of about that size, so that the text of the entries
  // never has to be held whole.  False when a write fails.
  bool WriteTo(platform::File& log) const;

  static constexpr std::size_t kPieceSize = 1 << 20;

 private:
  template <typename Hand>
  bool Produce(Hand&& hand) const;
  void Line(const std::string& line);

  std::string head_;  // the lines before the vendor entries
  const MergeReport* merge_ = nullptr;
  const RemovalReport* removal_ = nullptr;
  std::string tail_;  // the outcome
};

// Appends the block to the log, which Env::OpenLog opens (never a link, a
// FIFO or a device); nothing is written, and no log is made, when the log
// is one of the files that the run read or wrote, given by their
// identities (File::Identity), or is or would be made as one of the files
// of a run on one of `run_paths` (Env::IsRunFile: the file by any
// spelling or hard link, its lock file), whatever the run did and however
// early it ended.
// False when nothing was written, which the run ignores.
bool AppendRunLog(const std::string& path, const RunLog& log, const std::vector<std::string>& run_files,
                  const std::vector<std::string>& run_paths);

}  // namespace zevrin
