// A platform layer that fails on request: every call of the Env and of the
// files it opens is counted, and the call with a chosen number fails (and,
// if asked, every call after it), the way a full disk, a yanked cable or a
// virus scanner makes it fail.  A failed call does nothing, except that a
// failed Write writes the first half of its bytes and a failed Close still
// releases the file, as the real calls do when they go wrong half way.
//
// Use: install it with ScopedEnv (support/test_support.h), run an operation
// once with no fault to learn its number of calls, then once per call
// number with a fault there, and check what it left.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zevrin::testing {

enum class FaultMode {
  kOnce,        // only the chosen call fails
  kPersistent,  // the chosen call and every later one fail
};

// A case of a fault for FaultEnv::ArmOn, with what it stands for.
struct NamedFault {
  const char* name;
  const char* kind;
  const char* path_part;
  int occurrence;
};

class FaultEnv : public platform::EnvWrapper {
 public:
  explicit FaultEnv(platform::Env& target) : EnvWrapper(target) {}

  // Starts counting afresh; call number `n` (from 1) will fail.  0: none.
  void Arm(long n, FaultMode mode = FaultMode::kOnce);
  // Starts counting afresh; the `occurrence`-th call of this kind ("Open",
  // "Read", "ReplaceFileAtomically", ...) on a path that contains
  // `path_part` will fail, once.
  void ArmOn(std::string kind, std::string path_part, int occurrence = 1);
  // Calls made since the last Arm.
  long calls() const { return calls_; }
  // The first call that was made to fail, as "Kind path", or "".
  const std::string& first_fault() const { return first_fault_; }
  // The paths whose removal was made to fail: a run cannot be blamed for
  // leaving these behind.
  const std::vector<std::string>& failed_removals() const { return failed_removals_; }

  // Counts one call; true when this one is to fail.
  bool Fails(const char* kind, const std::string& path);

  // Records every call as "Kind path" from now on (the order of the
  // durability steps is part of what a rewrite promises).
  void StartTrace() {
    tracing_ = true;
    trace_.clear();
  }
  const std::vector<std::string>& trace() const { return trace_; }

  std::string ProgramPath() override;
  platform::Opened OpenBesideProgram(const std::string& name) override;
  std::string TempDirectory() override;
  bool MakeDirectory(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  platform::Opened Open(const std::string& path, platform::OpenMode mode) override;
  platform::Opened CreateExclusive(const std::string& path) override;
  platform::Opened OpenLog(const std::string& path, int lock_wait_ms) override;
  platform::Begun BeginReplacement(const std::string& path, int lock_wait_ms) override;
  long long TimeInSeconds() override;

 private:
  long calls_ = 0;
  long fail_at_ = 0;
  FaultMode mode_ = FaultMode::kOnce;
  std::string kind_;
  std::string path_part_;
  int occurrence_ = 0;
  int seen_ = 0;
  std::string first_fault_;
  std::vector<std::string> failed_removals_;
  bool tracing_ = false;
  std::vector<std::string> trace_;
};

// The kind of call that was made to fail ("Read", "Open", ...), or "".
inline std::string FaultKind(const FaultEnv& env) {
  return env.first_fault().substr(0, env.first_fault().find(' '));
}

}  // namespace zevrin::testing
