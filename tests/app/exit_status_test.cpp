/*
 * Runs the whole program in process, once for each row of a table and each setting of the exit
 * code switch, and checks the exit status together with what became of the target. Each run writes
 * its three inputs into a scratch folder of its own, joins their native paths and the options into
 * one command line, and puts a fault-injecting environment in place before SetupApp starts.
 * InitInstance has to come before ExitInstance, which yields the status of the finished run. The
 * target is read back last, so a right code with wrong bytes still fails.
 */
#include "app/exit_status.h"

#include <gtest/gtest.h>

#include <string>

#include "app/setup_app.h"
#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/test_support.h"

namespace zevrin {
namespace {

using testing::FaultEnv;
using testing::NativePath;
using testing::ReadBytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteBytes;

// One run per way its outcome line can end, with and without /EXITCODE:
// with it, the code of that outcome; without it, 0 whatever happened.  The
// target must hold what the code says: its new bytes for 0, its old ones
// otherwise.
TEST(ExitStatusTest, OneCodePerOutcomeOnlyWhenAskedFor) {
  // A section the merge copies whatever is selected: the row with no selection list still expects
  // `merged`.
  const std::string source = "[F]\r\nk=1\r\n";
  const std::string target = "[Own]\r\n";
  // Both the result of merging `source` into `target` and the starting point of the removals,
  // which must lead back to `target`.
  const std::string merged = "[Own]\r\n[F]\r\nk=1\r\n";
  // The length is given because the text holds zero bytes: without it the string would end after
  // three bytes, at the first of them.
  const std::string utf16 = std::string("\xFF\xFE[\0F\0]\0", 8);
  const char* kDirectory = "";  // the input is a folder
  const char* kMissing = nullptr;
  const struct {
    const char* what;
    const char* source;  // kMissing, kDirectory or the bytes
    // A one-letter key like the source's, turned into contents by `bytes` below.
    const char* target;
    // The list's own text, not a key.
    const char* selection;
    const char* extra_options;
    const char* fault_kind;  // a FaultEnv call to fail once, or nullptr
    const char* fault_path;
    // Expected only when the switch is given.
    int code;
  } cases[] = {
      {"merged", "s", "t", "Alpha,1\r\n", "", nullptr, "", kExitDone},
      {"merged into a missing target", "s", kMissing, "Alpha,1\r\n", "", nullptr, "", kExitDone},
      {"removed", "s", "m", "Alpha,1\r\n", "/REMOVE", nullptr, "", kExitDone},
      {"nothing to remove", "s", "t", "Alpha,1\r\n", "/REMOVE", nullptr, "", kExitDone},
      {"removal from a missing target", "s", kMissing, "Alpha,1\r\n", "/REMOVE", nullptr, "", kExitDone},
      {"missing selection list adds nothing", "s", "t", kMissing, "", nullptr, "", kExitDone},
      {"source missing", kMissing, "t", "Alpha,1\r\n", "", nullptr, "", kExitSourceMissing},
      {"source missing, removal", kMissing, "m", "Alpha,1\r\n", "/REMOVE", nullptr, "", kExitSourceMissing},
      {"source a folder", kDirectory, "t", "Alpha,1\r\n", "", nullptr, "", kExitSourceUnreadable},
      {"source UTF-16", "u", "t", "Alpha,1\r\n", "", nullptr, "", kExitSourceUtf16},
      {"target a folder", "s", kDirectory, "Alpha,1\r\n", "", nullptr, "", kExitNotWritten},  // as the log says
      {"target unreadable", "s", "t", "Alpha,1\r\n", "", "Read", "t.ini", kExitTargetUnreadable},
      {"target UTF-16", "s", "u", "Alpha,1\r\n", "", nullptr, "", kExitTargetUtf16},
      {"target UTF-16, removal", "s", "u", "Alpha,1\r\n", "/REMOVE", nullptr, "", kExitTargetUtf16},
      {"new version not put in place", "s", "t", "Alpha,1\r\n", "", "PutInPlace", "t.ini", kExitNotWritten},
      {"new version not put in place, removal", "s", "m", "Alpha,1\r\n", "/REMOVE", "PutInPlace", "t.ini",
       kExitNotWritten},
      {"lock not obtained", "s", "t", "Alpha,1\r\n", "", "BeginReplacement", "t.ini", kExitLockTimedOut},
      {"catalogue unreadable", "s", "t", "Alpha,1\r\n", "", "OpenBesideProgram", "Zevrin.dat",
       kExitCatalogueUnreadable},
      {"selection list a folder", "s", "t", kDirectory, "", nullptr, "", kExitSelectionUnreadable},
      {"selection list a folder, removal", "s", "m", kDirectory, "/REMOVE", nullptr, "", kExitSelectionUnreadable},
  };
  // Must not be given a null pointer; any letter other than s, t and m, in the table only u, means
  // the UTF-16 text.
  auto bytes = [&](const char* which) -> std::string {
    if (*which == 's') return source;
    if (*which == 't') return target;
    if (*which == 'm') return merged;
    return utf16;
  };
  for (const auto& c : cases) {
    for (const bool asked : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (asked ? ", /EXITCODE" : ", without /EXITCODE"));
      ScratchDir dir;
      auto put = [&](const std::string& path, const char* content, bool is_bytes_key) {
        // Has to come first, since the next test reads through the pointer.
        if (content == kMissing) return;
        if (*content == '\0') {
          // A failure here leaves only this lambda, and the run goes on.
          ASSERT_TRUE(platform::CurrentEnv().MakeDirectory(path));
        } else {
          WriteBytes(path, is_bytes_key ? bytes(content) : std::string(content));
        }
      };
      put(dir.File("s.ini"), c.source, true);
      put(dir.File("t.ini"), c.target, true);
      put(dir.File("sel.txt"), c.selection, false);
      const std::string before = c.target && *c.target ? bytes(c.target) : "";
      const std::string command_line = NativePath(dir.File("s.ini")) + "|" + NativePath(dir.File("t.ini")) + "|" +
                                       NativePath(dir.File("sel.txt")) + "|/SILENT " + c.extra_options +
                                       (asked ? " /exitcode" : "");
      // Wrapped only after the inputs are written, so that the setup cannot use up the fault.
      FaultEnv faults(platform::CurrentEnv());
      ScopedEnv scoped(faults);
      if (c.fault_kind) faults.ArmOn(c.fault_kind, c.fault_path);
      SetupApp app;
      // Only the pointer is handed over, so `command_line` has to outlive the run.
      app.m_lpCmdLine = command_line.c_str();
      EXPECT_FALSE(app.InitInstance());
      EXPECT_EQ(app.ExitInstance(), asked ? c.code : 0);
      if (c.fault_kind) {
        // Tells a fault that never fired from one the program handled wrongly.
        EXPECT_NE(faults.first_fault(), "") << "the fault was never reached";
      }
      // Where the target began missing or as a folder, only the code is checked.
      if (c.target && *c.target) {
        const std::string after = ReadBytes(dir.File("t.ini"));
        if (c.code == kExitDone) {
          // Removal from `merged` and removal with nothing to remove both end at `target`.
          EXPECT_EQ(after, std::string(c.extra_options) == "/REMOVE" ? target : merged);
        } else {
          EXPECT_EQ(after, before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zevrin
