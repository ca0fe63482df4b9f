/*
 * The section operations all run WalkSections and differ in the callbacks they pass: one decides
 * from a header's name whether its section is copied or its key lines collected, another receives
 * those lines. The file operations work through CurrentEnv, so they act on whichever Env is
 * current.
 */
#include "support/merge_reference.h"

#include <vector>

#include "files/file_ops.h"
#include "files/path_ops.h"
#include "ini/line_io.h"
#include "ini/section_ops.h"
#include "platform/platform.h"

namespace zevrin {
namespace {

using platform::CurrentEnv;
using platform::OpenMode;

constexpr std::size_t kBlockSize = 1 << 16;

}  // namespace

int FileExists(const std::string& path) {
  if (path.empty()) return 0;
  return CurrentEnv().Open(path, OpenMode::kRead) ? 1 : 0;
}

int CreateDirectories(const std::string& path) {
  // Outermost first, without recursion: a path may have thousands of levels.
  std::vector<std::string> ancestors;
  for (std::string parent = DirectoryOf(path); !parent.empty(); parent = DirectoryOf(parent)) {
    ancestors.push_back(parent);
  }
  for (auto ancestor = ancestors.rbegin(); ancestor != ancestors.rend(); ++ancestor) {
    // The result is ignored, since an ancestor that already exists cannot be created either; only
    // the last call decides what is returned.
    CurrentEnv().MakeDirectory(*ancestor);
  }
  return CurrentEnv().MakeDirectory(path) ? 1 : 0;
}

std::string MakeUniqueFileName(const std::string& directory) {
  platform::Env& env = CurrentEnv();
  std::string reserved;
  DrawName([&](const std::string& digits) {
    std::string candidate = JoinPath(directory, digits);
    // Creating exclusively tests and takes the name in one step, so no other process can claim it
    // in between. Returning false asks for another candidate; if none succeeds, reserved stays
    // empty.
    if (!env.CreateExclusive(candidate)) return false;
    reserved = candidate;
    return true;
  });
  return reserved;
}

std::string MakeTempFileName() { return MakeUniqueFileName(TempDirectory()); }

int AppendFile(const std::string& source, const std::string& destination) {
  platform::Env& env = CurrentEnv();
  auto from = env.Open(source, OpenMode::kRead);
  // The result is not tested, because it is 0 for a directory that already exists. The open that
  // follows shows whether the destination can be used.
  CreateDirectories(DirectoryOf(destination));
  auto to = env.Open(destination, OpenMode::kAppend);
  if (!from || !to) return 0;
  std::vector<char> block(kBlockSize);
  for (;;) {
    long got = from->Read(block.data(), block.size());
    if (got < 0) return 0;
    if (got == 0) break;
    // Bytes appended before a failure stay in the destination.
    if (!to->Write(block.data(), static_cast<std::size_t>(got))) return 0;
  }
  // Close counts towards success, as a write error may show only there.
  return to->Close() ? 1 : 0;
}

int ListSections(const std::string& path, StringList& list) {
  list.clear();
  LineReader reader(path);
  return WalkSections(
      reader, SectionUse{},
      [&](std::string_view name) {
        list.emplace_back(name);
        return SectionUse{};
      },
      nullptr, IgnoreKeyLine);
}

int CopySections(const std::string& source, const std::string& destination, const StringList& names) {
  // Both are opened before either is tested: the destination is created or
  // emptied even when the source does not open.
  LineReader reader(source);
  auto file = platform::CurrentEnv().Open(destination, platform::OpenMode::kWrite);
  if (!reader.is_open() || !file) return 0;
  BufferedWriter out(*file);
  const SectionNameSet copied(names);
  // The first SectionUse governs lines ahead of any header. Here they are dropped, while
  // RemoveSections passes true and keeps them.
  int read = WalkSections(
      reader, SectionUse{},
      [&](std::string_view name) { return SectionUse{copied.Contains(name), false}; }, &out,
      IgnoreKeyLine);
  // Flush and Close are separate statements so that both run even when the walk failed; joined by
  // && they could be skipped. Flush comes first, while the file can still take the buffered bytes.
  bool written = out.Flush();
  bool closed = file->Close();
  return read && written && closed ? 1 : 0;
}

int RemoveSections(const std::string& path, const StringList& names) {
  const SectionNameSet removed(names);
  return RewriteFile(path, [&](platform::Opened& current, platform::Replacement&, BufferedWriter& out) {
    LineReader reader(std::move(current));
    if (!reader.is_open()) return false;  // nothing to remove from
    // The reader reports the mark apart from the lines, so the walk does not copy it. Without this
    // write, ahead of all other output, the new version would lose it.
    if (reader.has_utf8_mark()) out.Write(kUtf8Mark);
    return WalkSections(
               reader, SectionUse{true, false},
               [&](std::string_view name) { return SectionUse{!removed.Contains(name), false}; }, &out,
               IgnoreKeyLine) == 1;
  });
}

int CollectKeyLines(const std::string& path, const std::string& name, StringList& list) {
  list.clear();
  LineReader reader(path);
  return WalkSections(
      reader, SectionUse{},
      [&](std::string_view header) { return SectionUse{false, EqualsText(name, header, 0) == 1}; },
      nullptr, [&](std::string_view line) { list.emplace_back(line); });
}

}  // namespace zevrin
