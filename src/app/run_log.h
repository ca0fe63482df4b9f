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
// the field has none.  Walked in the form of the command line.
std::string LogPathOf(const std::string& options, platform::TextForm form = platform::PathForm());

// How a block is written into its log.  The code page is what the block's
// contents (section names, ids, the system's words) are in; a path or the
// command line in another form is converted to it, and a character that
// the code page cannot hold is written as "<U+hhhh>" (4 to 6 hex digits),
// which no Windows name can hold.  In UTF-8 and UTF-16 every path appears
// exactly, and the contents are converted from the code page.
enum class LogEncoding { kCodePage, kUtf8, kUtf16Le, kUtf16Be };

// The encoding to append in, to a log that holds `size` bytes (-1: unknown)
// and begins with `start`: a log that starts with a UTF-8 or UTF-16 mark
// stays in its encoding; an empty one (a log the run creates) is UTF-8 when
// the block's paths need it (`fits_code_page` false), else the code page;
// any other log is text in the code page and stays so.
LogEncoding LogEncodingFor(const std::string& start, long long size, bool fits_code_page);

class RunLog {
 public:
  // Starts the block with the time and the four fields as received.  The
  // command line and the paths in it are in `form` (the platform's).
  RunLog(long long time_in_seconds, const std::string& command_line,
         platform::TextForm form = platform::PathForm());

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

  // True when the code page holds every character of the block's paths
  // (always where paths are the code page's bytes).
  bool PathsFitCodePage() const;

  // The whole block, ending with its empty line.
  std::string Text(LogEncoding encoding = LogEncoding::kCodePage) const;
  // Writes the block: in one write when it is smaller than kPieceSize,
  // else in pieces of about that size, so that the text of the entries
  // never has to be held whole; with `mark`, the encoding's mark first.
  // False when a write fails.
  bool WriteTo(platform::File& log, LogEncoding encoding = LogEncoding::kCodePage, bool mark = false) const;

  static constexpr std::size_t kPieceSize = 1 << 20;

 private:
  // A run of the block's text: in the code page, or a path (or the
  // command line) in form_.
  struct Piece {
    std::string text;
    bool path = false;
  };
  template <typename Hand>
  bool Produce(LogEncoding encoding, bool mark, Hand&& hand) const;
  std::string Rendered(const std::vector<Piece>& pieces, LogEncoding encoding) const;
  void Line(const std::string& line);
  // A line that shows a path: `before`, the path, `after`.
  void PathLine(const std::string& before, const std::string& path, const std::string& after = "");
  std::vector<Piece>& Lines() { return merge_ || removal_ ? tail_ : head_; }

  platform::TextForm form_;
  std::vector<Piece> head_;  // the lines before the vendor entries
  const MergeReport* merge_ = nullptr;
  const RemovalReport* removal_ = nullptr;
  std::vector<Piece> tail_;  // the outcome
};

// How long a run waits for the log's lock (Env::OpenLog) before it writes
// its block without it.  Another run holds it for the time its block takes
// to write; a longer hold is someone else's, which delays only the log: the
// target is dealt with by then.
inline constexpr int kLogLockWaitMs = 3000;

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
