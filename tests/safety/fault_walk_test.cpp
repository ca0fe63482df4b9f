// Every call the run makes to the platform layer, made to fail in turn,
// over merges and over removals (/REMOVE).
//
// For each case the run is made once without a fault to count its calls,
// then once for every call number N with call N failing (and once more with
// every call from N on failing, as when a disk fills up).  After each run
// the target must hold exactly its old bytes or the final bytes; nothing may
// be left beside it or in the
// temporary directory; the inputs must be untouched; and a clean rerun must
// give the final bytes.  A removal that has nothing to remove must leave
// the target the same file with the same time, whatever fails, and a
// missing target missing, without its folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "app/setup_app.h"
#include "files/path_ops.h"
#include "ini/section_ops.h"
#include "merge/catalogue.h"
#include "merge/merge_registrations.h"
#include "merge/remove_registrations.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::EntriesOf;
using testing::FaultMode;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteBytes;

const char kMissing[] = "<missing>";

// The program's directory and the temporary directory of a run, both inside
// the test's scratch directory.
class PlacedEnv : public platform::EnvWrapper {
 public:
  PlacedEnv(platform::Env& target, std::string program, std::string temp)
      : EnvWrapper(target), program_(std::move(program)), temp_(std::move(temp)) {}
  std::string ProgramPath() override { return program_; }
  platform::Opened OpenBesideProgram(const std::string& name) override {
    return Open(DirectoryOf(program_) + "\\" + name, platform::OpenMode::kRead);
  }
  std::string TempDirectory() override { return temp_; }

 private:
  std::string program_;
  std::string temp_;
};

struct WalkCase {
  const char* name;
  std::string source;
  std::optional<std::string> target;  // nullopt: there is none yet
  std::string catalogue;
  std::string selection;
  // Where the target lives, below the output directory.
  const char* target_name = "filters.ini";
  // The target is a symbolic link to a file in another directory.
  bool linked = false;
  // For a removal: the target is what the merge of the source made of it
  // (and, with `twice`, what a removal then made of that).
  bool installed = false;
  bool twice = false;
};

const std::string kSource =
    "[Filters]\r\n"
    "Version=2\r\n"
    "\r\n"
    "[ZANTO Import]\r\n"
    "Key1=A1, alpha.flt\r\n"
    "Key2=B2, beta.flt\r\n"
    "Key3=C3, gamma.flt\r\n"
    "[Display]\r\n"
    "Mode=new\r\n"
    "[zanto export]\r\n"
    "X=E1, export.flt\r\n";

const std::string kTarget =
    "; filter manager\r\n"
    "[Filters]\r\n"
    "Version=1\r\n"
    "Old=yes\r\n"
    "[ZANTO Import]\r\n"
    "FilterNo1=B2, beta-old.flt\r\n"
    "FilterNo2=Z9, zeta.flt\r\n"
    "[Other]\r\n"
    "keep=1\r\n"
    "[ZANTO Legacy]\r\n"
    "FilterNo1=L1, legacy.flt";

const std::string kCatalogue = "A1, Alpha Import\r\nC3, Gamma Export\r\nE1, Export Tools\r\n";
const std::string kSelection = "Alpha Import Filters, 1\r\nExport Tools,2\r\n";

// A target big enough to take several reads and many writes per pass.
std::string LargeTarget() {
  std::string text = kTarget + "\r\n";
  for (int i = 0; i < 6000; ++i) {
    text += "[Block" + std::to_string(i) + "]\r\nName=block number " + std::to_string(i) +
            " of the large target\r\n";
    if (i % 500 == 0) text += "[ZANTO Import]\r\nFilterNo1=C3, gamma-old.flt\r\n";
  }
  return text;
}

std::vector<WalkCase> Cases() {
  std::vector<WalkCase> cases = {
      {"typical", kSource, kTarget, kCatalogue, kSelection},
      {"missing target in missing directories", kSource, std::nullopt, kCatalogue, kSelection,
       "new\\deeper\\filters.ini"},
      {"byte-order marks, bare line feeds, end-of-text byte",
       "\xEF\xBB\xBF[Display]\nMode=bom\n[ZANTO Import]\nK=A1, a.flt\n\x1A[Lost]\nx=1\n",
       "\xEF\xBB\xBF[ZANTO Import]\nFilterNo1=Z9, z.flt\n[Display]\nMode=old", kCatalogue,
       kSelection},
      {"source without sections", "just=a line\n", "[A]\na=1\n[ZANTO B]\nb=2", kCatalogue,
       kSelection},
      {"large target", kSource, LargeTarget(), kCatalogue, kSelection},
      {"UTF-16 target", kSource, std::string("\xFF\xFE[\0A\0]\0\r\0\n\0", 12), kCatalogue,
       kSelection},
  };
#ifndef _WIN32
  WalkCase linked{"target is a symbolic link", kSource, kTarget, kCatalogue, kSelection};
  linked.linked = true;
  cases.push_back(linked);
#endif
  return cases;
}

struct Expected {
  std::string old_bytes;
  std::string final_bytes;
  // A removal with nothing to remove: the target must not be written.
  bool untouched = false;
};

enum class Entry { kMerge, kRun, kRemoval, kRemovalRun };

bool IsRemoval(Entry entry) { return entry == Entry::kRemoval || entry == Entry::kRemovalRun; }

// The removal cases: the merge cases with the merge's result for a target
// (something to remove), with what a removal then leaves (nothing to
// remove), and with a missing target.
std::vector<WalkCase> RemovalCases() {
  std::vector<WalkCase> cases;
  for (WalkCase c : Cases()) {
    if (!c.target) continue;
    c.installed = true;
    cases.push_back(c);
  }
  WalkCase nothing = Cases()[0];
  nothing.name = "nothing to remove";
  nothing.installed = nothing.twice = true;
  cases.push_back(nothing);
  WalkCase missing = Cases()[1];
  missing.name = "removal from a missing target in missing directories";
  cases.push_back(missing);
  return cases;
}

// Writes a case's source, catalogue and selection list into dir and loads
// the last two as a run would.
void WriteInputs(const WalkCase& c, const ScratchDir& dir, FilterCatalogue& catalogue,
                 StringList& selection) {
  WriteBytes(dir.File("source.ini"), c.source);
  WriteBytes(dir.File("catalogue.dat"), c.catalogue);
  WriteBytes(dir.File("selection.txt"), c.selection);
  LoadFilterCatalogueFrom(dir.File("catalogue.dat"), catalogue);
  LoadSelectionList(dir.File("selection.txt"), selection);
}

// The target's bytes before a case's run: for a removal of an installed
// case, computed by the library without faults on plain files.
std::optional<std::string> TargetBefore(const WalkCase& c) {
  if (!c.installed || !c.target) return c.target;
  ScratchDir dir;
  FilterCatalogue catalogue;
  StringList selection;
  WriteInputs(c, dir, catalogue, selection);
  WriteBytes(dir.File("whole.ini"), *c.target);
  MergeRegistrations(dir.File("source.ini"), dir.File("whole.ini"), catalogue, selection);
  if (c.twice) RemoveRegistrations(dir.File("source.ini"), dir.File("whole.ini"), catalogue, selection);
  return ReadBytes(dir.File("whole.ini"));
}

// The valid states, computed by the library without faults on plain files.
Expected ComputeStates(const WalkCase& c, Entry entry = Entry::kMerge) {
  ScratchDir dir;
  FilterCatalogue catalogue;
  StringList selection;
  WriteInputs(c, dir, catalogue, selection);
  const auto before = TargetBefore(c);
  if (before) WriteBytes(dir.File("whole.ini"), *before);
  if (!IsRemoval(entry)) {
    MergeRegistrations(dir.File("source.ini"), dir.File("whole.ini"), catalogue, selection);
    return {before ? *before : kMissing, ReadBytes(dir.File("whole.ini"))};
  }
  RemoveRegistrations(dir.File("source.ini"), dir.File("whole.ini"), catalogue, selection);
  // A removal that takes anything out changes the bytes: one that gives
  // the same bytes had nothing to remove, and must not write at all.
  const std::string after = ReadBytes(dir.File("whole.ini"));
  return {before ? *before : kMissing, after, after == (before ? *before : kMissing)};
}

// One run's files: the program's directory with the catalogue, the inputs,
// the output directory that holds the target, the directory of the file a
// linked target names, and the temporary directory.
class Layout {
 public:
  explicit Layout(const WalkCase& c) : case_(c) {
    WriteBytes(Dir("program") + "\\Zevrin.dat", c.catalogue);
    WriteBytes(Source(), c.source);
    WriteBytes(Selection(), c.selection);
    fs::create_directories(NativePath(Dir("temp")));
    fs::create_directories(NativePath(Dir("out")));
    fs::create_directories(NativePath(Dir("log")));
    const auto target = TargetBefore(c);
    if (c.linked) {
      fs::create_directories(NativePath(Dir("real")));
      if (target) WriteBytes(Dir("real") + "\\filters.ini", *target);
      fs::create_symlink("../real/filters.ini", NativePath(Target()));
    } else if (target) {
      WriteBytes(Target(), *target);
    }
    // A time of its own, to tell a target left alone from one written
    // again: a year ago, as the file system keeps it.
    if (target) {
      fs::last_write_time(NativePath(Target()), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
      target_time_ = fs::last_write_time(NativePath(Target()));
    }
    LoadFilterCatalogueFrom(Dir("program") + "\\Zevrin.dat", catalogue_);
    LoadSelectionList(Selection(), selection_);
  }

  std::string Dir(const std::string& name) const { return scratch_.File(name); }
  std::string Source() const { return Dir("in") + "\\source.ini"; }
  std::string Selection() const { return Dir("in") + "\\selection.txt"; }
  std::string Target() const { return Dir("out") + "\\" + case_.target_name; }
  std::string TargetDir() const { return DirectoryOf(Target()); }

  // Every directory the run may write into.
  std::vector<std::string> WatchedDirs() const {
    std::vector<std::string> dirs = {Dir("program"), Dir("in"), Dir("out"), Dir("temp"),
                                     TargetDir()};
    if (case_.linked) dirs.push_back(Dir("real"));
    return dirs;
  }

  void Run(Entry entry, platform::Env& env) const {
    ScopedEnv scoped(env);
    if (entry == Entry::kMerge) {
      MergeRegistrations(Source(), Target(), catalogue_, selection_);
      return;
    }
    if (entry == Entry::kRemoval) {
      RemoveRegistrations(Source(), Target(), catalogue_, selection_);
      return;
    }
    SetupApp app;
    const std::string command_line =
        NativePath(Source()) + "|" + NativePath(Target()) + "|" + NativePath(Selection()) +
        (entry == Entry::kRemovalRun ? "|/SILENT /REMOVE /LOG=" : "|/SILENT /LOG=") + NativePath(Dir("log") + "\\run.log");
    app.m_lpCmdLine = command_line.c_str();
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitInstance(), 0);
  }

  fs::file_time_type TargetTime() const { return target_time_; }

  PlacedEnv MakeEnv() const {
    return PlacedEnv(platform::CurrentEnv(), Dir("program") + "\\zevrin", Dir("temp") + "\\");
  }

 private:
  const WalkCase& case_;
  ScratchDir scratch_;
  FilterCatalogue catalogue_;
  StringList selection_;
  fs::file_time_type target_time_;
};

bool SamePath(const std::string& a, const std::string& b) {
  return fs::path(NativePath(a)).lexically_normal() == fs::path(NativePath(b)).lexically_normal();
}

// The target's bytes that are valid after a run in which `fault` failed
// ("" for a clean run, which must finish): a failed run changes nothing.
std::vector<std::string> ValidStates(const Expected& expected, const std::string& fault) {
  if (fault.empty()) return {expected.final_bytes};
  return {expected.old_bytes, expected.final_bytes};
}

// What is wrong with the files after a run, or "" when nothing is.
std::string Inspect(const Layout& layout, const WalkCase& c, const Expected& expected,
                    const std::vector<std::vector<std::string>>& before,
                    const std::vector<std::string>& may_remain, const std::string& fault) {
  std::ostringstream problems;
  const std::string bytes = ReadBytes(layout.Target());
  const auto valid = ValidStates(expected, fault);
  if (std::find(valid.begin(), valid.end(), bytes) == valid.end()) {
    problems << " the target is none of its valid states (" << bytes.size() << " bytes: "
             << ::testing::PrintToString(bytes.substr(0, 80)) << ");";
  }
  if (c.linked && !fs::is_symlink(fs::symlink_status(NativePath(layout.Target())))) {
    problems << " the target is no longer a symbolic link;";
  }
  if (expected.untouched && expected.old_bytes != kMissing &&
      fs::last_write_time(NativePath(layout.Target())) != layout.TargetTime()) {
    problems << " the target was written again, though there is nothing to remove;";
  }
  if (ReadBytes(layout.Source()) != c.source || ReadBytes(layout.Selection()) != c.selection ||
      ReadBytes(layout.Dir("program") + "\\Zevrin.dat") != c.catalogue) {
    problems << " an input file changed;";
  }
  const auto dirs = layout.WatchedDirs();
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    for (const auto& name : EntriesOf(dirs[i])) {
      if (std::binary_search(before[i].begin(), before[i].end(), name)) continue;
      const std::string path = dirs[i] + "\\" + name;
      if (path == layout.Target() || (c.linked && path == layout.Dir("real") + "\\filters.ini"))
        continue;
      // The directories a missing target is created in (by a merge).
      if (!expected.untouched && layout.Target().starts_with(path + "\\") && fs::is_directory(NativePath(path)))
        continue;
      if (std::any_of(may_remain.begin(), may_remain.end(),
                      [&](const std::string& kept) { return SamePath(kept, path); })) {
        continue;
      }
      problems << " left behind: " << path << ";";
    }
  }
  return problems.str();
}

// Runs the case once with the fault `arm` sets up, then once more without
// one; returns what went wrong, or "".  `calls` receives the number of calls
// the faulted run made.
template <typename ArmFault>
std::string RunWithFault(const WalkCase& c, const Expected& expected, Entry entry,
                         ArmFault&& arm, bool armed, long* calls = nullptr) {
  Layout layout(c);
  PlacedEnv placed = layout.MakeEnv();
  FaultEnv faults(placed);
  std::vector<std::vector<std::string>> before;
  for (const auto& dir : layout.WatchedDirs()) before.push_back(EntriesOf(dir));

  arm(faults);
  layout.Run(entry, faults);
  if (calls) *calls = faults.calls();
  const std::vector<std::string> may_remain = faults.failed_removals();
  const std::string fault = faults.first_fault();
  std::string problems = Inspect(layout, c, expected, before, may_remain, fault);
  if (fault.empty()) return armed ? problems + " the armed fault never fired;" : problems;

  // The same inputs again, without a fault, finish the job.
  faults.Arm(0);
  layout.Run(entry, faults);
  std::string after_rerun = Inspect(layout, c, expected, before, may_remain, "");
  if (!after_rerun.empty()) problems += " after a clean rerun:" + after_rerun;
  if (!problems.empty()) problems = " (" + fault + " failed)" + problems;
  return problems;
}

const char* EntryName(Entry entry) {
  switch (entry) {
    case Entry::kMerge:
      return "merge";
    case Entry::kRun:
      return "whole run";
    case Entry::kRemoval:
      return "removal";
    case Entry::kRemovalRun:
      return "whole removal run";
  }
  return "";
}

struct WalkTotals {
  long points = 0;
  std::vector<std::pair<std::string, std::string>> failures;  // case, what went wrong
};

void Walk(const WalkCase& c, Entry entry, FaultMode mode, WalkTotals& totals) {
  const Expected expected = ComputeStates(c, entry);
  long clean_calls = 0;
  std::string problems = RunWithFault(c, expected, entry, [](FaultEnv& f) { f.Arm(0); }, false, &clean_calls);
  if (!problems.empty()) {
    totals.failures.emplace_back(c.name, std::string(c.name) + ", clean run:" + problems);
  }
  ASSERT_GT(clean_calls, 0) << c.name;

  for (long n = 1; n <= clean_calls; ++n) {
    problems = RunWithFault(c, expected, entry, [&](FaultEnv& f) { f.Arm(n, mode); }, true);
    ++totals.points;
    if (!problems.empty()) {
      std::ostringstream what;
      what << c.name << ", " << EntryName(entry)
           << (mode == FaultMode::kPersistent ? ", every call from " : ", call ") << n << " of "
           << clean_calls << problems;
      totals.failures.emplace_back(c.name, what.str());
    }
  }
}

void WalkAll(Entry entry, const char* property) {
  WalkTotals totals;
  for (const auto& c : IsRemoval(entry) ? RemovalCases() : Cases()) {
    for (FaultMode mode : {FaultMode::kOnce, FaultMode::kPersistent}) Walk(c, entry, mode, totals);
  }
  std::cout << "[ fault walk ] " << EntryName(entry) << ": " << totals.points
            << " fault points walked, " << totals.failures.size() << " left a bad state"
            << std::endl;
  ::testing::Test::RecordProperty(property, std::to_string(totals.points));
  // A few of each case's failures tell the story; the count tells the rest.
  std::map<std::string, int> shown;
  for (const auto& [group, failure] : totals.failures) {
    if (++shown[group] <= 4) ADD_FAILURE() << failure;
  }
  EXPECT_TRUE(totals.failures.empty()) << totals.failures.size() << " fault points left a bad state";
}

TEST(FaultWalkTest, MergeLeavesOnlyValidStates) { WalkAll(Entry::kMerge, "merge_fault_points"); }

TEST(FaultWalkTest, WholeRunLeavesOnlyValidStates) { WalkAll(Entry::kRun, "run_fault_points"); }

TEST(FaultWalkTest, RemovalLeavesOnlyValidStates) { WalkAll(Entry::kRemoval, "removal_fault_points"); }

TEST(FaultWalkTest, WholeRemovalRunLeavesOnlyValidStates) {
  WalkAll(Entry::kRemovalRun, "removal_run_fault_points");
}

// Single faults at the steps that decide whether the target changes, named.
struct NamedFault {
  const char* what;
  const char* case_name;
  const char* kind;
  const char* path_part;
  int occurrence;
  bool whole_run_only = false;  // the step belongs to the run, not the merge
};

TEST(FaultWalkTest, NamedSingleFaults) {
  const NamedFault faults[] = {
      {"the lock is not obtained", "typical", "BeginReplacement", "filters.ini", 1},
      {"the new version cannot be put in place", "typical", "PutInPlace", "filters.ini", 1},
      {"the new version cannot be synced", "typical", "Sync", "work", 1},
      {"the old file's properties cannot be kept", "typical", "KeepProperties", "filters.ini", 1},
      {"the source cannot be read again", "typical", "Rewind", "source.ini", 2},
      {"the catalogue exists but does not open", "typical", "OpenBesideProgram", "Zevrin.dat", 1, true},
      {"the selection list exists but does not open", "typical", "Open", "selection.txt", 1, true},
      {"the target's directory cannot be created", "missing target in missing directories",
       "BeginReplacement", "deeper", 1},
      // An unreadable file must not be taken for one without a mark.
      {"a UTF-16 target does not open for reading", "UTF-16 target", "OpenCurrent", "filters.ini", 1},
      {"a UTF-16 target's mark cannot be read", "UTF-16 target", "Read", "filters.ini", 1},
#ifndef _WIN32
      {"the linked file cannot be locked", "target is a symbolic link", "BeginReplacement",
       "filters.ini", 1},
#endif
  };
  const auto cases = Cases();
  for (const auto& fault : faults) {
    auto found = std::find_if(cases.begin(), cases.end(), [&](const WalkCase& c) {
      return std::string(c.name) == fault.case_name;
    });
    ASSERT_NE(found, cases.end()) << fault.case_name;
    for (Entry entry : {Entry::kMerge, Entry::kRun}) {
      if (fault.whole_run_only && entry == Entry::kMerge) continue;
      std::string problems = RunWithFault(*found, ComputeStates(*found), entry, [&](FaultEnv& f) {
        f.ArmOn(fault.kind, fault.path_part, fault.occurrence);
      }, true);
      EXPECT_EQ(problems, "") << fault.what << " (" << EntryName(entry) << ")";
    }
  }
}

}  // namespace
}  // namespace zevrin
