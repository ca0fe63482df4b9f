#include "merge/catalogue.h"

#include <unordered_set>

#include "files/path_ops.h"
#include "ini/line_io.h"
#include "ini/text_decoding.h"

namespace zevrin {

namespace {

// Only a file that is not there leaves its container empty; one that is
// there but cannot be opened or read to its end spoils the run.
// A list is read through DecodeText, so that a UTF-16 one is read as the
// active code page's text.
struct DecodedReader {
  explicit DecodedReader(platform::Opened opened) : reader(DecodeText(std::move(opened), decoding)) {}
  TextDecoding decoding;
  LineReader reader;
};

bool ReadWhole(const LineReader& reader, std::size_t count, InputState* state) {
  const bool whole = reader.is_open() ? !reader.failed() : reader.open_status() == platform::Status::kMissing;
  if (state) {
    state->status = !reader.is_open() ? reader.open_status() : whole ? platform::Status::kOk : platform::Status::kFailed;
    state->error = whole ? "" : reader.error_text();
    state->size = reader.size();
    state->count = count;
    state->identity = reader.identity();
  }
  return whole;
}

bool ReadWhole(const DecodedReader& decoded, std::size_t count, InputState* state) {
  const bool whole = ReadWhole(decoded.reader, count, state);
  if (state) {
    state->encoding = *decoded.decoding.encoding ? decoded.decoding.encoding
                      : decoded.reader.has_utf8_mark() ? "UTF-8"
                                                       : "";
    state->unconvertible_lines = decoded.decoding.unconvertible_lines;
  }
  return whole;
}

}  // namespace

bool LoadFilterCatalogue(FilterCatalogue& catalogue, InputState* state) {
  // The platform finds the program's directory and opens the file there
  // without parsing that directory's name again; without the program's own
  // path there is no catalogue (never one from the current directory).
  DecodedReader decoded(platform::CurrentEnv().OpenBesideProgram("Zevrin.dat"));
  const bool whole = LoadFilterCatalogueFrom(decoded.reader, catalogue);
  return ReadWhole(decoded, catalogue.size(), state) && whole;
}

bool LoadFilterCatalogueFrom(const std::string& path, FilterCatalogue& catalogue) {
  DecodedReader decoded(platform::CurrentEnv().Open(path, platform::OpenMode::kRead));
  return LoadFilterCatalogueFrom(decoded.reader, catalogue);
}

bool LoadFilterCatalogueFrom(LineReader& reader, FilterCatalogue& catalogue, InputState* state) {
  // About one entry per 32 bytes, so that the map is not rebuilt as it grows.
  if (reader.size() > 0) catalogue.reserve(catalogue.size() + static_cast<std::size_t>(reader.size() / 32));
  ReadLines(reader, [&](std::string_view line) {
    if (line.empty()) return;
    catalogue[TrimText(TextBeforeView(line, ","))] = TrimText(TextAfterView(line, ","));
  });
  return ReadWhole(reader, catalogue.size(), state);
}

const std::string& LookupComponent(const FilterCatalogue& catalogue, const std::string& filter_id) {
  static const std::string kNoComponent;
  auto found = catalogue.find(filter_id);
  return found == catalogue.end() ? kNoComponent : found->second;
}

bool LoadSelectionList(const std::string& path, StringList& selection, InputState* state) {
  // ListHasEqual with case ignored, in constant time.
  std::unordered_set<std::string> seen;
  for (const auto& item : selection) seen.insert(UpperCased(item));
  DecodedReader decoded(platform::CurrentEnv().Open(path, platform::OpenMode::kRead));
  ReadLines(decoded.reader, [&](std::string_view line) {
    if (!ContainsText(line, ",", 1)) return;
    std::string item = FieldAt(line, ",", 1);
    if (seen.insert(UpperCased(item)).second) selection.push_back(std::move(item));
  });
  return ReadWhole(decoded, selection.size(), state);
}

int IsSelectedName(const StringList& selection, const std::string& component_name) {
  return !component_name.empty() && ListHasContaining(selection, component_name, 0) ? 1 : 0;
}

SelectionMatcher::SelectionMatcher(const StringList& selection) {
  for (const auto& item : selection) folded_.push_back(UpperCased(item));
}

bool SelectionMatcher::IsSelected(const std::string& component_name) {
  if (component_name.empty()) return false;
  auto [entry, inserted] = decided_.try_emplace(component_name, false);
  if (inserted) {
    std::string name = UpperCased(component_name);
    for (const auto& item : folded_) {
      if (FindText(item, name) != std::string_view::npos) {
        entry->second = true;
        break;
      }
    }
  }
  return entry->second;
}

}  // namespace zevrin
