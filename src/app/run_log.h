// The log a run appends to when the options field holds /LOG=path: one
// block of lines per run that says what each input held, what the merge
// kept and dropped, and whether the target was replaced or why not.
// Writing it never changes anything else about the run.
#pragma once

#include <string>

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
  // The merge's sections and entries, and the outcome it reached.
  void Merge(const MergeReport& report);
  // The removal's sections and entries, and the outcome it reached.
  void Removal(const RemovalReport& report);
  // The target left as it was before the merge ran.
  void LeftAlone(const std::string& why);

  const std::string& text() const { return text_; }

 private:
  void Line(const std::string& line);

  std::string text_;
};

// Appends the block in one write to the file opened for appending; false
// when that fails, which the run ignores.
bool AppendRunLog(const std::string& path, const std::string& text);

}  // namespace zevrin
