#include "app/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/setup_app.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::NativePath;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

TEST(RunLogTest, LogPathComesFromTheOptionsField) {
  const struct {
    const char* options;
    const char* path;
  } cases[] = {
      {"/SILENT /LOG=C:\\Logs\\z.log", "C:\\Logs\\z.log"},
      {"/log=z.log /SILENT", "z.log"},
      {"/Log=\"C:\\Setup Logs\\zevrin.log\" /SILENT", "C:\\Setup Logs\\zevrin.log"},
      {"/LOG=\"unclosed quote", "unclosed quote"},
      {"/LOG=", ""},
      {"/SILENT", ""},
      {"/LOGFILE=x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogPathOf(c.options), c.path) << c.options;
}

const std::string kSource = "[Foreign]\r\nk=new\r\n[ZANTO Import]\r\na=A1, alpha.flt\r\nb=B2, beta.flt\r\n";
const std::string kTarget = "[Foreign]\r\nk=old\r\n[ZANTO Import]\r\nFilterNo1=B2, old.flt\r\n";

// Runs the program on the scratch files with `options`, through `env`.
void RunZevrin(const ScratchDir& dir, const std::string& options, platform::Env& env) {
  testing::ScopedEnv scoped(env);
  SetupApp app;
  const std::string command_line = NativePath(dir.File("source.ini")) + "|" + NativePath(dir.File("target.ini")) +
                                   "|" + NativePath(dir.File("selection.txt")) + "|" + options;
  app.m_lpCmdLine = command_line.c_str();
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.ExitInstance(), 0);
}

// Each outcome the log can report, and the target's bytes the same with
// and without the log.
TEST(RunLogTest, EveryOutcomeIsExplainedAndTheTargetIsTheSameWithoutTheLog) {
  const std::string utf16("\xFF\xFE[\0A\0]\0", 8);
  const struct {
    const char* name;
    std::string source;  // "" for none
    std::string target;
    const char* fault_kind;  // nullptr for none
    const char* expected;
  } cases[] = {
      {"replaced", kSource, kTarget, nullptr, "outcome: the target was replaced ("},
      {"foreign section", kSource, kTarget, nullptr, "foreign section [Foreign]: copied, replacing the target's"},
      {"known id", kSource, kTarget, nullptr, "vendor entry [ZANTO Import] B2: kept, the target already registers it"},
      {"unknown id", kSource, kTarget, nullptr, "vendor entry [ZANTO Import] A1: dropped, the catalogue does not know"},
      {"missing source", "", kTarget, nullptr, "outcome: the target was left as it was: the source is missing"},
      {"UTF-16 source", utf16, kTarget, nullptr, "left as it was: the source is UTF-16 text"},
      {"UTF-16 target", kSource, utf16, nullptr, "left as it was: the target is UTF-16 text"},
      {"lock", kSource, kTarget, "BeginReplacement", "left as it was: the lock was not obtained in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string without_log;
    for (bool logged : {false, true}) {
      ScratchDir dir;
      if (!c.source.empty()) WriteBytes(dir.File("source.ini"), c.source);
      WriteBytes(dir.File("target.ini"), c.target);
      WriteBytes(dir.File("selection.txt"), "Alpha, 1\r\n");
      testing::FaultEnv faults(platform::CurrentEnv());
      if (c.fault_kind) faults.ArmOn(c.fault_kind, "target.ini");
      RunZevrin(dir, logged ? "/SILENT /LOG=" + NativePath(dir.File("run.log")) : "/SILENT", faults);
      if (!logged) {
        without_log = ReadBytes(dir.File("target.ini"));
        EXPECT_EQ(dir.Entries().size(), c.source.empty() ? 2u : 3u) << "nothing is written without /LOG";
        continue;
      }
      EXPECT_EQ(ReadBytes(dir.File("target.ini")), without_log);
      const std::string log = ReadBytes(dir.File("run.log"));
      EXPECT_NE(log.find(c.expected), std::string::npos) << log;
      EXPECT_TRUE(log.ends_with("\r\n\r\n")) << "a block of CR LF lines, then an empty one";
    }
  }
}

// A removal's block: the same header and inputs as a merge's, a line per
// foreign name of the source, a line per vendor entry of the target's
// sections that the source names, and the outcome.
TEST(RunLogTest, ARemovalSaysWhatBecameOfEachSectionAndEntry) {
  const struct {
    const char* name;
    std::string target;  // "" for none
    std::string lines;   // the block after the header and the inputs
  } cases[] = {
      {"replaced",
       "[Foreign]\r\nk=new\r\n[Changed]\r\nk=2\r\n[zanto import]\r\nFilterNo1=A1, alpha.flt\r\nFilterNo2=B2, b.flt\r\n"
       "FilterNo3=Q9, q.flt\r\nFilterNo4=C3, g.flt\r\n",
       "  target: found, 138 bytes\r\n"
       "  foreign section [Foreign]: removed, as it was installed\r\n"
       "  foreign section [Changed]: kept, changed since it was installed\r\n"
       "  foreign section [Absent]: not in the target\r\n"
       "  vendor entry [zanto import] A1: removed, its component \"Alpha\" is selected\r\n"
       "  vendor entry [zanto import] B2: kept, the catalogue does not know the id\r\n"
       "  vendor entry [zanto import] Q9: kept, not among the source's entries\r\n"
       "  vendor entry [zanto import] C3: kept, its component \"Gamma\" is not selected\r\n"
       "  outcome: the target was replaced (138 bytes before, 97 bytes now)\r\n"},
      {"nothing to remove", "[Changed]\r\nk=2\r\n",
       "  target: found, 16 bytes\r\n"
       "  foreign section [Foreign]: not in the target\r\n"
       "  foreign section [Changed]: kept, changed since it was installed\r\n"
       "  foreign section [Absent]: not in the target\r\n"
       "  outcome: the target was left as it was: nothing to remove\r\n"},
      {"missing target", "",
       "  target: missing\r\n"
       "  outcome: the target was left as it was: nothing to remove\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteBytes(dir.File("source.ini"), kSource + "c=C3, gamma.flt\r\n[Changed]\r\nk=1\r\n[Absent]\r\n");
    if (!c.target.empty()) WriteBytes(dir.File("target.ini"), c.target);
    WriteBytes(dir.File("selection.txt"), "Alpha, 1\r\n");
    WriteBytes(dir.File("bin\\Zevrin.dat"), "A1, Alpha\r\nC3, Gamma\r\n");
    // The catalogue beside a program of the scratch directory.
    struct Placed : platform::EnvWrapper {
      Placed(platform::Env& env, std::string dat) : EnvWrapper(env), dat_(std::move(dat)) {}
      platform::Opened OpenBesideProgram(const std::string&) override {
        return Open(dat_, platform::OpenMode::kRead);
      }
      std::string dat_;
    } placed(platform::CurrentEnv(), dir.File("bin\\Zevrin.dat"));
    RunZevrin(dir, "/SILENT /REMOVE /LOG=" + NativePath(dir.File("run.log")), placed);
    const std::string log = ReadBytes(dir.File("run.log"));
    const std::size_t inputs = log.find("  target: ");
    ASSERT_NE(inputs, std::string::npos) << log;
    EXPECT_NE(log.find("  selection list: found, 10 bytes, 1 selected components\r\n  target: "), std::string::npos)
        << log;
    EXPECT_EQ(log.substr(inputs), c.lines + "\r\n");
  }
}

// A replacement whose rename fails with the system's words, and which may
// have kept its work file because the old file vanished meanwhile.
class RefusedRename : public platform::Replacement {
 public:
  RefusedRename(std::unique_ptr<platform::Replacement> real, std::string kept)
      : real_(std::move(real)), kept_(std::move(kept)) {}
  platform::Opened OpenCurrent() override { return real_->OpenCurrent(); }
  platform::File* CreateWork(const std::string& name) override { return real_->CreateWork(name); }
  platform::Opened CreateScratch(const std::string& name) override { return real_->CreateScratch(name); }
  bool KeepProperties() override { return real_->KeepProperties(); }
  bool PutInPlace() override { return false; }
  std::string ErrorText() const override { return "Sharing violation. (error 32)"; }
  std::string KeptWork() const override { return kept_; }

 private:
  std::unique_ptr<platform::Replacement> real_;
  std::string kept_;
};

class RefusingEnv : public platform::EnvWrapper {
 public:
  RefusingEnv(platform::Env& target, std::string kept) : EnvWrapper(target), kept_(std::move(kept)) {}
  platform::Begun BeginReplacement(const std::string& path, int wait) override {
    platform::Begun begun = EnvWrapper::BeginReplacement(path, wait);
    if (begun) begun.replacement = std::make_unique<RefusedRename>(std::move(begun.replacement), kept_);
    return begun;
  }

 private:
  std::string kept_;
};

// A rename that fails says why; a kept work file is named, with the target
// said to be missing rather than left as it was.
TEST(RunLogTest, AFailedRenameSaysWhyAndWhereTheNewVersionIs) {
  const struct {
    const char* kept;
    const char* expected;
  } cases[] = {
      {"", "  outcome: the target was left as it was: its new version could not be written: "
           "the new version could not be put in place: Sharing violation. (error 32)\r\n"},
      {"C:\\Filters\\27502", "  outcome: the target is missing; its new version is in C:\\Filters\\27502: "
                             "the new version could not be put in place: Sharing violation. (error 32)\r\n"},
  };
  for (const auto& c : cases) {
    // A merge, and a removal that has the installed [Foreign] to take out.
    for (const char* options : {"/SILENT", "/SILENT /REMOVE"}) {
      const std::string target = std::string(options) == "/SILENT" ? kTarget : "[Foreign]\r\nk=new\r\n";
      ScratchDir dir;
      WriteBytes(dir.File("source.ini"), kSource);
      WriteBytes(dir.File("target.ini"), target);
      WriteBytes(dir.File("selection.txt"), "");
      // The log is there before the run: the stand-in's kept work file is
      // only a name, and the real work file, removed, could hand its inode
      // to a log made after it, which would then be taken for that file.
      WriteBytes(dir.File("run.log"), "");
      RefusingEnv refusing(platform::CurrentEnv(), c.kept);
      RunZevrin(dir, std::string(options) + " /LOG=" + NativePath(dir.File("run.log")), refusing);
      const std::string log = ReadBytes(dir.File("run.log"));
      EXPECT_NE(log.find(c.expected), std::string::npos) << options << "\n" << log;
      EXPECT_EQ(ReadBytes(dir.File("target.ini")), target);
    }
  }
}

TEST(RunLogTest, RunsAppendToAQuotedPathWithBlanks) {
  ScratchDir dir;
  WriteBytes(dir.File("source.ini"), kSource);
  WriteBytes(dir.File("selection.txt"), "");
  std::filesystem::create_directories(NativePath(dir.File("Setup Logs")));
  const std::string options = "/LOG=\"" + NativePath(dir.File("Setup Logs\\zevrin.log")) + "\" /SILENT";
  for (int run = 0; run < 2; ++run) RunZevrin(dir, options, platform::CurrentEnv());
  const std::string log = ReadBytes(dir.File("Setup Logs\\zevrin.log"));
  std::size_t blocks = 0;
  for (std::size_t at = log.find("Zevrin 1.0 run at"); at != std::string::npos; at = log.find("Zevrin 1.0 run at", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u) << log;
  EXPECT_NE(log.find("target: missing, created"), std::string::npos) << log;
  EXPECT_NE(log.find("target: found"), std::string::npos) << log;
}

TEST(RunLogTest, ALogThatCannotBeWrittenChangesNothingElse) {
  ScratchDir dir;
  WriteBytes(dir.File("source.ini"), kSource);
  WriteBytes(dir.File("target.ini"), kTarget);
  std::filesystem::create_directories(NativePath(dir.File("a directory")));
  RunZevrin(dir, "/SILENT /LOG=\"" + NativePath(dir.File("a directory")) + "\"", platform::CurrentEnv());
  const std::string with_bad_log = ReadBytes(dir.File("target.ini"));
  WriteBytes(dir.File("target.ini"), kTarget);
  RunZevrin(dir, "/SILENT", platform::CurrentEnv());
  EXPECT_EQ(with_bad_log, ReadBytes(dir.File("target.ini")));
  EXPECT_NE(with_bad_log, kTarget);
}

TEST(RunLogTest, ALogKeepsItsEncoding) {
  const struct {
    const char* start;
    long long size;
    bool fits;
    LogEncoding encoding;
  } cases[] = {
      {"", 0, true, LogEncoding::kCodePage},  // a new log, as ever
      {"", 0, false, LogEncoding::kUtf8},     // a new log for a name the code page lacks
      {"\xEF\xBB\xBF", 3, true, LogEncoding::kUtf8},
      {"\xEF\xBB\xBF", 3, false, LogEncoding::kUtf8},
      {"\xFF\xFE\x5A", 40, false, LogEncoding::kUtf16Le},
      {"\xFE\xFF", 2, true, LogEncoding::kUtf16Be},
      {"Zev", 200, false, LogEncoding::kCodePage},  // text in the code page stays so
      {"\xEF\xBB", 2, false, LogEncoding::kCodePage},
      {"", -1, false, LogEncoding::kCodePage},     // unknown: taken for text in the code page
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogEncodingFor(std::string(c.start), c.size, c.fits), c.encoding) << c.start << " " << c.size;
  }
}

// A block whose command line is UTF-8 (as on Windows) and whose contents
// are in the code page, here 932: in the code page the name that 932 lacks
// (é) is escaped, in UTF-8 and UTF-16 it is itself and the contents are
// converted (表 is 95 5C in 932).
TEST(RunLogTest, ABlockIsWrittenInItsLogsEncoding) {
  testing::ScopedCodePage code_page(932);
  if (!code_page.selected()) GTEST_SKIP() << "code page 932 cannot be selected here";
  const std::string line = "C:\\Caf\xC3\xA9\\s.ini|C:\\t.ini||/SILENT";
  RunLog log(0, line, platform::TextForm::kUtf8);
  log.LeftAlone("\x95\x5C");
  EXPECT_FALSE(log.PathsFitCodePage());
  EXPECT_TRUE(RunLog(0, "C:\\s.ini|C:\\t.ini", platform::TextForm::kUtf8).PathsFitCodePage());
  const struct {
    LogEncoding encoding;
    std::string command_line, field, content;
  } cases[] = {
      {LogEncoding::kCodePage, "  command line: C:\\Caf<U+00E9>\\s.ini|C:\\t.ini||/SILENT\r\n",
       "  field 1, source: C:\\Caf<U+00E9>\\s.ini\r\n", "left as it was: \x95\x5C\r\n"},
      {LogEncoding::kUtf8, "  command line: " + line + "\r\n", "  field 1, source: C:\\Caf\xC3\xA9\\s.ini\r\n",
       "left as it was: \xE8\xA1\xA8\r\n"},
      {LogEncoding::kUtf16Le, std::string("C\0:\0\\\0C\0a\0f\0\xE9\0\\\0", 16), std::string("\xE9\0", 2),
       std::string(":\0 \0\x68\x88\r\0\n\0", 10)},
      {LogEncoding::kUtf16Be, std::string("\0C\0:\0\\\0C\0a\0f\0\xE9\0\\", 16), std::string("\0\xE9", 2),
       std::string("\0:\0 \x88\x68\0\r\0\n", 10)},
  };
  for (const auto& c : cases) {
    const std::string text = log.Text(c.encoding);
    EXPECT_NE(text.find(c.command_line), std::string::npos) << static_cast<int>(c.encoding) << "\n" << text;
    EXPECT_NE(text.find(c.field), std::string::npos) << static_cast<int>(c.encoding) << "\n" << text;
    EXPECT_NE(text.find(c.content), std::string::npos) << static_cast<int>(c.encoding) << "\n" << text;
  }
}

#ifndef _WIN32
// An input that is there but does not open is reported with the system's
// words for it.
TEST(RunLogTest, AnInputThatDoesNotOpenIsReportedWithTheSystemsWords) {
  ScratchDir dir;
  WriteBytes(dir.File("source.ini"), kSource);
  WriteBytes(dir.File("target.ini"), kTarget);
  std::filesystem::create_symlink("selection.txt", NativePath(dir.File("selection.txt")));  // a loop
  RunZevrin(dir, "/LOG=" + NativePath(dir.File("run.log")), platform::CurrentEnv());
  const std::string log = ReadBytes(dir.File("run.log"));
  EXPECT_NE(log.find("selection list: could not be read: Too many levels of symbolic links"), std::string::npos) << log;
  EXPECT_NE(log.find("left as it was: the selection list could not be read"), std::string::npos) << log;
  EXPECT_EQ(ReadBytes(dir.File("target.ini")), kTarget);
}
#endif

}  // namespace
}  // namespace zevrin
