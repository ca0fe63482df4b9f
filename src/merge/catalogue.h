// The filter catalogue ("Zevrin.dat" beside the executable: filter id to
// component name) and the selection list (the components the user chose).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "ini/line_io.h"
#include "text/text_ops.h"

namespace zevrin {

// Keys are exact, letter case included.
using FilterCatalogue = std::unordered_map<std::string, std::string>;

// The loaders return false when the file exists but could not be opened or
// read to its end (no permission, a directory or device, a file another
// process holds): the container is then incomplete and must not steer a
// merge.  Only a file that is not there leaves the container empty and
// returns true.

// How an input file was found, for a log.
struct InputState {
  platform::Status status = platform::Status::kMissing;  // kOk: it was read whole
  std::string error;                                     // the system's words
  long long size = -1;
  std::size_t count = 0;  // catalogue entries or selected components
  std::string identity;   // of the file read, so that the log is never it
  const char* encoding = "";  // "UTF-16LE", "UTF-16BE", "UTF-8" for a marked file
  std::size_t unconvertible_lines = 0;  // UTF-16 lines the code page cannot hold
};

// Fills the catalogue from "Zevrin.dat" in the program's directory: per line
// of non-zero length, the trimmed text before the first comma is the id and
// the trimmed rest the component name; a later line wins.
bool LoadFilterCatalogue(FilterCatalogue& catalogue, InputState* state = nullptr);
bool LoadFilterCatalogueFrom(const std::string& path, FilterCatalogue& catalogue);
bool LoadFilterCatalogueFrom(LineReader& reader, FilterCatalogue& catalogue, InputState* state = nullptr);
// The component name for a filter id, or "" for an unknown id.
const std::string& LookupComponent(const FilterCatalogue& catalogue, const std::string& filter_id);

// Fills the list with the distinct (ignoring case) first comma fields of
// the file's lines that hold a comma, in order of first occurrence.
bool LoadSelectionList(const std::string& path, StringList& selection, InputState* state = nullptr);
// 1 when the name is not empty and some element holds it, ignoring case.
int IsSelectedName(const StringList& selection, const std::string& component_name);

// IsSelectedName for many lookups: the list is folded once and each
// component name is decided once.
class SelectionMatcher {
 public:
  explicit SelectionMatcher(const StringList& selection);
  bool IsSelected(const std::string& component_name);

 private:
  StringList folded_;
  std::unordered_map<std::string, bool> decided_;
};

}  // namespace zevrin
