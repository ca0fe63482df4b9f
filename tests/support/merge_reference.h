// The merge's step-by-step reference: the section and file operations of
// Zevrin's design, the section operations each one pass over its input,
// built from the same walk as the merge.  No run calls them; the tests and
// the merge fuzzer compare the merge with what they give, as the removal is
// compared with removal_reference.h.
#pragma once

#include <string>

#include "text/text_ops.h"

namespace zevrin {

// Every header's name in file order, duplicates included.  1 when the file
// was read, 0 otherwise (the list is emptied either way).
int ListSections(const std::string& path, StringList& list);
// Creates or empties `destination` and writes into it the listed sections
// of `source`, in source order.  1 when both files opened and every line
// was read and written, else 0.
int CopySections(const std::string& source, const std::string& destination, const StringList& names);
// Rewrites the file without the listed sections.  The file changes, in one
// step, only when it was read whole and its new version written whole.
int RemoveSections(const std::string& path, const StringList& names);
// The key lines of every section named `name`, as read.  1 when the file
// was read, 0 otherwise (the list is emptied either way).
int CollectKeyLines(const std::string& path, const std::string& name, StringList& list);

// 1 when the file opens for reading (a directory does not), else 0.
int FileExists(const std::string& path);
// Attempts every ancestor, outermost first, then the directory itself.
// Nonzero only when the last one was created by this call.
int CreateDirectories(const std::string& path);
// Reserves a new, empty file named by five decimal digits in `directory`
// (100 candidates drawn from a generator seeded with the time in seconds,
// each created exclusively, never through a link).  Returns its path, or ""
// when every candidate was taken.  The caller owns the file and deletes it.
std::string MakeUniqueFileName(const std::string& directory);
// MakeUniqueFileName in the system's temporary directory.
std::string MakeTempFileName();
// Appends the bytes of `source` to `destination`, creating the destination
// (and its directory) when missing.  1 when every byte was copied, else 0.
int AppendFile(const std::string& source, const std::string& destination);

}  // namespace zevrin
