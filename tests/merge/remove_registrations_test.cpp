/*
 * Runs RemoveRegistrations on real files in scratch directories and checks the count it returns,
 * the target's exact bytes and the report. Rules about content are tables of source, target before
 * and target after, which one fixture method writes out, runs and compares. A hard link and an
 * aged file time show whether a target was really left alone or written again with equal bytes.
 * Further tests install with MergeRegistrations first, read the report's details, or make one file
 * operation fail. A return of 1 means the target was rewritten; 0 covers both nothing to do and
 * failure, so the report has to tell those apart.
 */
#include "merge/remove_registrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "merge/merge_registrations.h"
#include "platform/platform.h"
#include "support/catalogue_support.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

namespace fs = std::filesystem;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// A target as it stood before a run: its bytes, its time and (through a
// second name) its file, to tell a file left alone from one written again
// with the same bytes.
class Witness {
 public:
  // A missing target leaves bytes_ empty, which LeftAlone() takes to mean that the target must
  // still be missing.
  explicit Witness(const std::string& path) : path_(path), link_(path + ".witness") {
    if (!fs::exists(NativePath(path))) return;
    bytes_ = ReadBytes(path);
    // Set a year back so that a rewrite shows in the time even when it comes within one tick of
    // the file system's clock.
    fs::last_write_time(NativePath(path), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    // Read back rather than computed, because a file system may round the time it stores.
    time_ = fs::last_write_time(NativePath(path));
    std::error_code error;
    // The overload with an error code does not throw where hard links cannot be made; linked_ then
    // stays false and LeftAlone() skips the check of the file's identity.
    fs::create_hard_link(NativePath(path), NativePath(link_), error);
    linked_ = !error;
  }
  // Takes away the second name, which would otherwise count as a stray file in the scratch
  // directory. A Witness must therefore end before the directory's entries are compared.
  ~Witness() {
    if (linked_) testing::Remove(link_);
  }
  // What is wrong with the target if it was to be left alone, or "".
  std::string LeftAlone() const {
    if (!bytes_) return testing::Exists(path_) ? "the missing target was created" : "";
    if (ReadBytes(path_) != *bytes_) return "the target's bytes changed";
    if (fs::last_write_time(NativePath(path_)) != time_) return "the target's time changed";
    // A new file renamed over the target could carry the old bytes and time, but the link would
    // still name the old file, so the two names would no longer be one file.
    if (linked_ && !fs::equivalent(NativePath(path_), NativePath(link_))) return "the target was replaced";
    return "";
  }

 private:
  std::string path_;
  std::string link_;
  std::optional<std::string> bytes_;
  // Has a meaning only when bytes_ is set.
  fs::file_time_type time_;
  bool linked_ = false;
};

// One removal: the source, the target's bytes before (nullopt: missing) and
// after (nullopt: left exactly as it was, or still missing).
struct RemovalCase {
  const char* what;
  std::string source;
  std::optional<std::string> target;
  // Also decides the expected return value: an empty string is a rewrite to an empty file and
  // expects 1, while nullopt expects 0.
  std::optional<std::string> removed;
  const char* target_name = "target.ini";  // below the scratch directory
};

// GoogleTest builds a new fixture object for each test, so a test may change catalogue_ or
// selection_ without affecting the others.
class RemoveTest : public ::testing::Test {
 protected:
  // The source is always source.ini in `dir`; only the target's path varies. Pass a report where a
  // 0 has to be explained.
  int Remove(const ScratchDir& dir, const std::string& target, RemovalReport* report = nullptr) {
    return RemoveRegistrations(dir.File("source.ini"), target, catalogue_, selection_, report);
  }
  int Merge(const ScratchDir& dir, const std::string& target) {
    return MergeRegistrations(dir.File("source.ini"), target, catalogue_, selection_);
  }

  // Each case in a scratch directory of its own; nothing but the source
  // and the target may be left there.
  void ExpectRemovals(const std::vector<RemovalCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      const std::string target = testing::WriteRunFiles(dir, c.source, c.target, c.target_name);
      StringList left{"source.ini"};
      if (c.target) left.push_back(c.target_name);
      {
        // The inner block ends the Witness, and with it the link, before dir.Entries() is compared
        // below.
        Witness before(target);
        EXPECT_EQ(Remove(dir, target), c.removed ? 1 : 0);
        if (c.removed) {
          EXPECT_EQ(ReadBytes(target), *c.removed);
        } else {
          EXPECT_EQ(before.LeftAlone(), "");
        }
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(dir.Entries(), left);
    }
  }

  // With the selection below, A1 and B2 are selected and C3 is known but not selected. Ids such as
  // Z9 and Q1 are in no catalogue entry. The tables depend on this split.
  FilterCatalogue catalogue_{{"A1", "Alpha Import"}, {"B2", "Beta Tools"}, {"C3", "Gamma Export"}};
  // The first name is longer than the catalogue's "Alpha Import", yet A1 counts as selected, so a
  // selection need not equal the component's name.
  StringList selection_{"Alpha Import Filters", "Beta Tools"};
};

// Makes the run rewrite the target, so a case that adds it shows a section surviving a rewrite,
// not just a file that was never touched.
const std::string kGone = "[Gone]\r\nk=1\r\n";  // in source and target: something to remove

// Sections are grouped by name without regard to letter case, but their headers and lines are
// compared exactly, in order and section by section. One difference keeps the whole group. Line
// ends are not compared, and a rewritten target gets CR LF throughout: a last line "k=1" without
// an end comes out as "k=1\r\n".
TEST_F(RemoveTest, ForeignSectionsGoOnlyAsTheyWereInstalled) {
  ExpectRemovals({
      {"as installed: removed; the lines before the first section and other sections stay",
       "[Viewer]\r\nZoom=100\r\n", "top line\r\n[Viewer]\r\nZoom=100\r\n[Other]\r\nk=1\r\n",
       "top line\r\n[Other]\r\nk=1\r\n"},
      {"a line's end is not part of it", "[Viewer]\r\nZoom=100\r\n", "[Viewer]\nZoom=100\n[Other]\nk=1",
       "[Other]\r\nk=1\r\n"},
      {"a changed line keeps the section", "[Viewer]\r\nZoom=100\r\n" + kGone,
       "[Viewer]\r\nZoom=75\r\n" + kGone, "[Viewer]\r\nZoom=75\r\n"},
      {"a header in another letter case is a changed line", "[Viewer]\r\nZoom=100\r\n" + kGone,
       "[VIEWER]\r\nZoom=100\r\n" + kGone, "[VIEWER]\r\nZoom=100\r\n"},
      {"an empty line is a line", "[Viewer]\r\nZoom=100\r\n\r\n" + kGone, "[Viewer]\r\nZoom=100\r\n" + kGone,
       "[Viewer]\r\nZoom=100\r\n"},
      {"the name's sections are taken together, wherever they stand",
       "[V]\r\na=1\r\n[Not There]\r\n[v]\r\nb=2\r\n", "[V]\r\na=1\r\n[Keep]\r\nk=1\r\n[v]\r\nb=2\r\n",
       "[Keep]\r\nk=1\r\n"},
      {"one of the name's sections missing keeps the others", "[V]\r\na=1\r\n[V]\r\nb=2\r\n" + kGone,
       "[V]\r\na=1\r\n" + kGone, "[V]\r\na=1\r\n"},
      {"one more section of the name keeps all of them", "[V]\r\na=1\r\n" + kGone,
       "[V]\r\na=1\r\n" + kGone + "[v]\r\n", "[V]\r\na=1\r\n[v]\r\n"},
      {"the same lines in other sections keep them", "[V]\r\na=1\r\n[V]\r\nb=2\r\n" + kGone,
       "[V]\r\nb=2\r\n[V]\r\na=1\r\n" + kGone, "[V]\r\nb=2\r\n[V]\r\na=1\r\n"},
  });
}

// The same with a small catalogue and with one larger than the
// processor's cache.
TEST_F(RemoveTest, VendorEntriesGoByTheSourcesIdsAndTheSelection) {
  // In the first case the source lists A1, C3 and Z9. Q1 stays because the source lacks it, C3
  // because it is not selected and Z9 because the catalogue lacks it; only A1 goes. The three kept
  // entries become FilterNo1 to FilterNo3, under the header as it was spelled and with one empty
  // line after them. A section that loses no entry keeps its other lines, as "odd line" shows
  // further down.
  const std::vector<RemovalCase> cases = {
      {"removed, kept and renumbered where the section stands; its other lines go",
       "[ZANTO Import]\r\nx=A1, a.flt\r\ny=C3, c.flt\r\nz=Z9, z.flt\r\n",
       "[First]\r\n"
       "[ZANTO Import] ; old\r\n"
       "FilterNo1=Q1, q.flt\r\nFilterNo2=A1, a-old.flt\r\n\r\nnot a key\r\nFilterNo3=C3, c.flt\r\nFilterNo4=Z9, z.flt\r\n"
       "[Last]\r\n",
       "[First]\r\n"
       "[ZANTO Import] ; old\r\n"
       "FilterNo1=Q1, q.flt\r\nFilterNo2=C3, c.flt\r\nFilterNo3=Z9, z.flt\r\n\r\n"
       "[Last]\r\n"},
      {"ids are the text before the first comma, trimmed, compared exactly", "[ZANTO]\r\nk= A1 ,x\r\n",
       "[zanto]\r\nFilterNo1=a1,x\r\nFilterNo2=A1\r\nany key = A1 , y\r\n", "[zanto]\r\nFilterNo1=a1,x\r\n\r\n"},
      {"the ids of another vendor name do not count", "[ZANTO A]\r\nk=A1\r\n[ZANTO B]\r\nk=C3\r\n",
       "[ZANTO B]\r\nFilterNo1=A1\r\n[ZANTO A]\r\nFilterNo1=A1\r\nFilterNo2=B2\r\n",
       "[ZANTO B]\r\nFilterNo1=A1\r\n[ZANTO A]\r\nFilterNo1=B2\r\n\r\n"},
      {"the ids of every source section of the name count", "[ZANTO]\r\nk=Q1\r\n[zanto]\r\nk=A1\r\n",
       "[ZANTO]\r\nFilterNo1=A1\r\nFilterNo2=Q2\r\n", "[ZANTO]\r\nFilterNo1=Q2\r\n\r\n"},
      {"a section left without entries goes, header and all", "[ZANTO]\r\nk=A1\r\nj=B2\r\n",
       "[Keep]\r\n[ZANTO]\r\nFilterNo1=B2\r\nnot a key\r\nFilterNo2=A1\r\n\r\n[After]\r\n", "[Keep]\r\n[After]\r\n"},
      {"a section without entries goes", "[ZANTO]\r\n", "[ZANTO]\r\nno entries here\r\n[K]\r\n", "[K]\r\n"},
      {"each target section of the name on its own", "[ZANTO]\r\nk=A1\r\n",
       "[ZANTO]\r\nFilterNo1=A1\r\nFilterNo2=Q1\r\n[Mid]\r\n[zanto]\nFilterNo1=Q2\nodd line\n[ZANTO]\r\nFilterNo1=A1\r\n",
       "[ZANTO]\r\nFilterNo1=Q1\r\n\r\n[Mid]\r\n[zanto]\r\nFilterNo1=Q2\r\nodd line\r\n"},
      {"numbers past nine are not padded", "[ZANTO]\r\nk=A1\r\n",
       "[ZANTO]\r\nFilterNo1=A1\r\nFilterNo2=q2\r\nFilterNo3=q3\r\nFilterNo4=q4\r\nFilterNo5=q5\r\nFilterNo6=q6\r\n"
       "FilterNo7=q7\r\nFilterNo8=q8\r\nFilterNo9=q9\r\nFilterNo10=q10\r\nFilterNo11=q11\r\n",
       "[ZANTO]\r\nFilterNo1=q2\r\nFilterNo2=q3\r\nFilterNo3=q4\r\nFilterNo4=q5\r\nFilterNo5=q6\r\nFilterNo6=q7\r\n"
       "FilterNo7=q8\r\nFilterNo8=q9\r\nFilterNo9=q10\r\nFilterNo10=q11\r\n\r\n"},
  };
  ExpectRemovals(cases);
  // Both passes expect the same bytes, so what is added must not make a kept id, such as Z9,
  // selected.
  testing::GrowPastTheCache(catalogue_);
  ExpectRemovals(cases);
}

// A UTF-8 mark belongs to the file and not to its first line, so it neither spoils the comparison
// of that line nor goes with the first section. UTF-16 on either side means no removal at all.
TEST_F(RemoveTest, ByteOrderMarks) {
  // The length is given because the text holds zero bytes: two for the mark and two each for [, F
  // and ] make 8.
  const std::string utf16("\xFF\xFE[\0F\0]\0", 8);
  ExpectRemovals({
      {"the target's UTF-8 mark stays at its start when its first section goes", "\xEF\xBB\xBF[F]\r\nk=1\r\n",
       "\xEF\xBB\xBF[F]\r\nk=1\r\n[G]\r\n", "\xEF\xBB\xBF[G]\r\n"},
      {"the source's mark is no part of its first line; all gone is an empty file", "\xEF\xBB\xBF[F]\nk=1",
       "[F]\r\nk=1\r\n", ""},
      {"a UTF-16 target is left as it is", "[F]\r\n", utf16 + "\r\0\n\0", std::nullopt},
      {"a UTF-16 source leaves the target as it is", utf16, "[F]\r\n", std::nullopt},
  });
}

// Bare line ends are turned into CR LF only by a rewrite, so here they must survive. In the third
// case k=2 differs from the source, C3 is not selected, and A1 stands under [zanto x], a name the
// source does not have.
TEST_F(RemoveTest, NothingToRemoveLeavesTheTargetAlone) {
  ExpectRemovals({
      {"a missing target is not created", "[F]\r\nk=1\r\n", std::nullopt, std::nullopt},
      {"nor its folders", "[F]\r\nk=1\r\n", std::nullopt, std::nullopt, "new\\deeper\\target.ini"},
      {"neither foreign nor vendor lines to remove; bare line ends stay",
       "[F]\r\nk=1\r\n[ZANTO]\r\nk=C3\r\nj=A1\r\n", "top\n[F]\nk=2\n[ZANTO]\nFilterNo1=C3\n[zanto x]\nFilterNo1=A1\n",
       std::nullopt},
      {"a source that names no section", "no sections\r\n", "[F]\r\n", std::nullopt},
      {"a missing source", "", "[F]\r\n", std::nullopt},
  });
  // ExpectRemovals() expects source.ini to be there afterwards, so a source that does not exist is
  // run here, under a name never written.
  ScratchDir dir;
  WriteBytes(dir.File("target.ini"), "[F]\r\n");
  // Declared after `dir`, so it is destroyed first and removes its link while the directory still
  // exists.
  Witness before(dir.File("target.ini"));
  RemovalReport report;
  EXPECT_EQ(RemoveRegistrations(dir.File("none.ini"), dir.File("target.ini"), catalogue_, selection_, &report), 0);
  EXPECT_EQ(report.reason, RegistrationReport::kMissingSource);
  EXPECT_EQ(before.LeftAlone(), "");
}

// An install into a target that holds no section the source names, then a
// removal with the same source, catalogue and selection list, gives the
// target's own lines back, each ending in CR LF; a second removal changes
// nothing and does not write the target again.
TEST_F(RemoveTest, RoundTripAndIdempotence) {
  // Holds the awkward parts together: a line before the first section, an empty line inside a
  // section, a vendor name in two letter cases with A1 listed twice, and a vendor section whose
  // only id, C3, is not selected. None of them may leave a trace after the removal.
  const std::string source =
      "ignored before any section\r\n"
      "[Viewer Settings]\r\nZoom=100\r\n\r\n"
      "[ZANTO Import Filters]\r\nA=A1, alpha.flt\r\nB=B2, beta.flt\r\nC=C3, gamma.flt\r\n"
      "[zanto import filters]\r\nD=A1, again.flt\r\n"
      "[Formats]\r\nlist=a,b\r\n"
      "[ZANTO Nothing Selected]\r\nE=C3, e.flt\r\n";
  const struct {
    const char* what;
    std::optional<std::string> target;
    // Differs from `target` where that has bare or missing line ends, since the install and the
    // removal each rewrite the file.
    std::string lines;  // the target's own lines, with CR LF
  } cases[] = {
      {"a missing target comes back as an empty file", std::nullopt, ""},
      {"an empty target", "", ""},
      {"lines before the sections, other sections, bare line ends, no last line end",
       "; registry\n[Other]\nFilterNo1=X1, x.flt\n[ZANTO Someone Else]\nFilterNo1=A1, theirs.flt\n\nlast",
       "; registry\r\n[Other]\r\nFilterNo1=X1, x.flt\r\n[ZANTO Someone Else]\r\nFilterNo1=A1, theirs.flt\r\n\r\nlast\r\n"},
      {"a UTF-8 mark", "\xEF\xBB\xBF[Other]\r\nk=1\r\n", "\xEF\xBB\xBF[Other]\r\nk=1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteBytes(dir.File("source.ini"), source);
    if (c.target) WriteBytes(dir.File("target.ini"), *c.target);
    // Without an install there is nothing to take out again, so the case stops here.
    ASSERT_EQ(Merge(dir, dir.File("target.ini")), 1);
    EXPECT_EQ(Remove(dir, dir.File("target.ini")), 1);
    EXPECT_EQ(ReadBytes(dir.File("target.ini")), c.lines);
    // Taken after the first removal, so it guards the already rewritten file against the second
    // run.
    Witness before(dir.File("target.ini"));
    RemovalReport report;
    EXPECT_EQ(Remove(dir, dir.File("target.ini"), &report), 0);
    // The return of 0 alone could also be a failure.
    EXPECT_TRUE(report.nothing_to_remove);
    EXPECT_EQ(before.LeftAlone(), "");
  }
}

// Two products share the filter id S1 and a foreign section name.  The
// removal of one keeps what the other installed, and keeps the shared id
// unless the selection list names its component.
TEST_F(RemoveTest, AnotherProductsRegistrationsStay) {
  catalogue_ = {{"P1", "Paint Import"}, {"S1", "Shared Codecs"}, {"Q1", "Quill Import"}};
  ScratchDir dir;
  const std::string paint = "[Codec Settings]\r\nlevel=1\r\n[ZANTO Import]\r\na=P1, paint.flt\r\nb=S1, shared.flt\r\n";
  const std::string quill = "[Codec Settings]\r\nlevel=2\r\n[ZANTO Import]\r\na=Q1, quill.flt\r\nb=S1, shared.flt\r\n";
  WriteBytes(dir.File("paint.ini"), paint);
  WriteBytes(dir.File("quill.ini"), quill);
  const std::string target = dir.File("target.ini");
  WriteBytes(target, "[Manager]\r\n");
  const StringList everything{"Paint Import", "Shared Codecs", "Quill Import"};
  ASSERT_EQ(MergeRegistrations(dir.File("paint.ini"), target, catalogue_, everything), 1);
  ASSERT_EQ(MergeRegistrations(dir.File("quill.ini"), target, catalogue_, everything), 1);
  // Quill's install replaced level=1 and dropped P1, so Paint's removal finds only S1 of its own
  // entries. The bytes are kept to show that this removal changes nothing.
  const std::string installed = ReadBytes(target);
  EXPECT_EQ(installed,
            "[Manager]\r\n[Codec Settings]\r\nlevel=2\r\n"
            "[ZANTO Import]\r\nFilterNo1=Q1, quill.flt\r\nFilterNo2=S1, shared.flt\r\n\r\n");

  // Paint's uninstaller names only its own component: S1 and Quill's
  // section stay (the foreign section is Quill's now).
  RemovalReport report;
  // Set before the run, because the lists of sections and entries read below are the detail it
  // asks for.
  report.detailed = true;
  EXPECT_EQ(RemoveRegistrations(dir.File("paint.ini"), target, catalogue_, {"Paint Import"}, &report), 0);
  EXPECT_EQ(ReadBytes(target), installed);
  ASSERT_EQ(report.foreign.size(), 1u);
  EXPECT_EQ(report.foreign[0].fate, RemovalReport::ForeignSection::kChanged);
  // An ASSERT, because the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(report.entries.size(), 2u);
  EXPECT_EQ(report.entries[0].why, RemovalReport::VendorEntry::kNotInSource);
  EXPECT_EQ(report.entries[1].why, RemovalReport::VendorEntry::kNotSelected);
  ASSERT_NE(report.entries[1].component, nullptr);
  EXPECT_EQ(*report.entries[1].component, "Shared Codecs");

  // Naming the shared component takes S1 out, for both products.
  EXPECT_EQ(RemoveRegistrations(dir.File("paint.ini"), target, catalogue_, {"Paint Import", "Shared Codecs"}), 1);
  EXPECT_EQ(ReadBytes(target),
            "[Manager]\r\n[Codec Settings]\r\nlevel=2\r\n[ZANTO Import]\r\nFilterNo1=Q1, quill.flt\r\n\r\n");
}

TEST_F(RemoveTest, ReportsWhatBecameOfEachSectionAndEntry) {
  ScratchDir dir;
  // [Viewer] and [viewer] stand apart but are one name, so they must give one line in the report.
  // The vendor section is spelled differently in the target to show whose spelling is reported.
  WriteBytes(dir.File("source.ini"),
             "[Viewer]\r\nZoom=1\r\n[Changed]\r\nk=1\r\n[Absent]\r\n[viewer]\r\n[ZANTO Import]\r\nk=A1\r\nj=C3\r\ni=Z9\r\n");
  WriteBytes(dir.File("target.ini"),
             "[Viewer]\r\nZoom=1\r\n[Changed]\r\nk=2\r\n[viewer]\r\n[zanto import]\r\nFilterNo1=A1\r\nFilterNo2=C3\r\n"
             "FilterNo3=Z9\r\nFilterNo4=Q1\r\n");
  RemovalReport report;
  report.detailed = true;
  EXPECT_EQ(Remove(dir, dir.File("target.ini"), &report), 1);
  EXPECT_EQ(ReadBytes(dir.File("target.ini")),
            "[Changed]\r\nk=2\r\n[zanto import]\r\nFilterNo1=C3\r\nFilterNo2=Z9\r\nFilterNo3=Q1\r\n\r\n");
  // One line per foreign name, as the source first spells it.
  ASSERT_EQ(report.foreign.size(), 3u);
  EXPECT_EQ(report.foreign[0].name, "Viewer");
  EXPECT_EQ(report.foreign[0].fate, RemovalReport::ForeignSection::kRemoved);
  EXPECT_EQ(report.foreign[1].name, "Changed");
  EXPECT_EQ(report.foreign[1].fate, RemovalReport::ForeignSection::kChanged);
  EXPECT_EQ(report.foreign[2].name, "Absent");
  EXPECT_EQ(report.foreign[2].fate, RemovalReport::ForeignSection::kNotInTarget);
  ASSERT_EQ(report.entries.size(), 4u);
  // One entry for each outcome, in the target's order: A1 is selected, C3 is known but not
  // selected, Z9 is in the source but not in the catalogue, and Q1 is not in the source.
  const RemovalReport::VendorEntry::Why whys[] = {
      RemovalReport::VendorEntry::kSelected, RemovalReport::VendorEntry::kNotSelected,
      RemovalReport::VendorEntry::kUnknownId, RemovalReport::VendorEntry::kNotInSource};
  // An empty string stands for an entry without a component; the comparison below turns a null
  // pointer into one.
  const char* components[] = {"Alpha Import", "Gamma Export", "", ""};
  // Vendor names come in the target's spelling, unlike the foreign names above, which follow the
  // source.
  ASSERT_EQ(report.vendor_names, std::vector<std::string>{"zanto import"});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(report.entries[i].section, 0u);
    EXPECT_EQ(report.entries[i].why, whys[i]) << i;
    EXPECT_EQ(report.entries[i].component ? *report.entries[i].component : "", components[i]) << i;
  }
}

// Whatever step of the run fails, the target holds its bytes from before.
TEST_F(RemoveTest, FailedRunLeavesTheTargetAsItWas) {
  // Each row gives the operation to fail, a part of the path it must concern and which occurrence
  // fails. "work" matches the file that receives the new version, which is separate from the
  // target until it is put in place.
  const testing::NamedFault cases[] = {
      {"the source fails half way", "Read", "source.ini", 1},
      {"the target cannot be read", "OpenCurrent", "target.ini", 1},
      {"the target fails on its first read", "Read", "target.ini", 1},
      {"the target fails on its second read", "Read", "target.ini", 3},
      {"the target cannot be read again", "Rewind", "target.ini", 1},
      {"the lock is not obtained", "BeginReplacement", "target.ini", 1},
      {"the new version cannot be written", "Write", "work", 1},
      {"its properties cannot be kept", "KeepProperties", "target.ini", 1},
      {"it cannot be synced", "Sync", "work", 1},
      {"it cannot be put in place", "PutInPlace", "target.ini", 1},
  };
  // There is something to remove, or the run would end before the later steps and their faults
  // would never fire. The bare line ends make even a plain rewrite visible, as it would write CR
  // LF.
  const std::string before = "[ZANTO]\nFilterNo1=A1\nFilterNo2=Q1\n[F]\nk=1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteBytes(dir.File("source.ini"), "[F]\r\nk=1\r\n[ZANTO]\r\na=A1\r\n");
    WriteBytes(dir.File("target.ini"), before);
    testing::FaultEnv faults(platform::CurrentEnv());
    RemovalReport report;
    {
      // Limits the faults to this one run; the checks and the second removal below use the usual
      // environment again.
      testing::ScopedEnv scoped(faults);
      faults.ArmOn(c.kind, c.path_part, c.occurrence);
      EXPECT_EQ(Remove(dir, dir.File("target.ini"), &report), 0);
    }
    EXPECT_NE(faults.first_fault(), "") << "the fault never fired";
    // Tells the failure from a run that found nothing to remove, which returns 0 too.
    EXPECT_NE(report.reason, RegistrationReport::kNone);
    EXPECT_EQ(ReadBytes(dir.File("target.ini")), before);
    // The unfinished new version must not be left beside the target.
    EXPECT_EQ(dir.Entries(), (StringList{"source.ini", "target.ini"}));
    // The same run without a fault does the removal.
    EXPECT_EQ(Remove(dir, dir.File("target.ini")), 1);
    EXPECT_EQ(ReadBytes(dir.File("target.ini")), "[ZANTO]\r\nFilterNo1=Q1\r\n\r\n");
  }
}

}  // namespace
}  // namespace zevrin
