/*
 * Each overridden call first asks FaultEnv::Fails and goes on to the real platform layer only when
 * the answer is no. Whatever an open or a begun replacement yields is wrapped in turn, so the
 * calls of files, replacements and the Env share one count. The wrappers keep a reference to their
 * FaultEnv, which must outlive them. Arm or ArmOn resets the count before an operation;
 * first_fault_ then tells which call was hit.
 */
#include "support/fault_env.h"

namespace zevrin::testing {
namespace {

using platform::File;

// A file whose every call goes through the counting of its FaultEnv.
class FaultFile : public File {
 public:
  // Borrows the file: the caller keeps it alive for as long as this wrapper is used.
  FaultFile(FaultEnv& env, File& file, std::string path) : env_(env), file_(file), path_(std::move(path)) {}
  // Owns the file. owned_ is declared before file_ and so is set first, which lets file_ refer to
  // what it holds.
  FaultFile(FaultEnv& env, std::unique_ptr<File> file, std::string path)
      : env_(env), owned_(std::move(file)), file_(*owned_), path_(std::move(path)) {}

  long Read(char* buffer, std::size_t size) override {
    if (env_.Fails("Read", path_)) return -1;
    return file_.Read(buffer, size);
  }
  bool Write(const char* data, std::size_t size) override {
    // The half is rounded down: of 7 bytes 3 reach the file, and of a single byte none.
    if (env_.Fails("Write", path_)) {
      file_.Write(data, size / 2);
      return false;
    }
    return file_.Write(data, size);
  }
  bool Flush() override { return !env_.Fails("Flush", path_) && file_.Flush(); }
  bool Sync() override { return !env_.Fails("Sync", path_) && file_.Sync(); }
  bool Close() override {
    // The fault is decided first but returned last, so the real Close runs in either case.
    bool fails = env_.Fails("Close", path_);
    bool closed = file_.Close();
    return !fails && closed;
  }
  bool Rewind() override { return !env_.Fails("Rewind", path_) && file_.Rewind(); }
  std::string ErrorText() const override { return file_.ErrorText(); }
  std::string Identity() const override { return file_.Identity(); }

 private:
  FaultEnv& env_;
  std::unique_ptr<File> owned_;
  File& file_;
  std::string path_;
};

// An open that really failed passes through unchanged, with its own status and error.
platform::Opened Wrapped(FaultEnv& env, platform::Opened opened, const std::string& path) {
  if (opened) opened.file = std::make_unique<FaultFile>(env, std::move(opened.file), path);
  return opened;
}

platform::Opened Refused(platform::Status status = platform::Status::kFailed) {
  platform::Opened opened;
  opened.status = status;
  opened.error = "made to fail";
  return opened;
}

// A replacement whose every call, and every call of its files, is counted.
class FaultReplacement : public platform::Replacement {
 public:
  FaultReplacement(FaultEnv& env, std::unique_ptr<platform::Replacement> real, std::string path)
      : env_(env), real_(std::move(real)), path_(std::move(path)) {}

  platform::Opened OpenCurrent() override {
    if (env_.Fails("OpenCurrent", path_)) return Refused();
    return Wrapped(env_, real_->OpenCurrent(), path_);
  }
  File* CreateWork(const std::string& name) override {
    if (env_.Fails("CreateWork", name)) return nullptr;
    File* work = real_->CreateWork(name);
    if (!work) return nullptr;
    // The real replacement hands out a plain pointer, so the wrapper is kept here and lives until
    // the next successful CreateWork or the end of this object. The "work " prefix lets ArmOn tell
    // calls on the work file from calls on the target.
    work_ = std::make_unique<FaultFile>(env_, *work, "work " + name);
    return work_.get();
  }
  platform::Opened CreateScratch(const std::string& name) override {
    if (env_.Fails("CreateScratch", name)) return Refused();
    return Wrapped(env_, real_->CreateScratch(name), "scratch " + name);
  }
  bool KeepProperties() override { return !env_.Fails("KeepProperties", path_) && real_->KeepProperties(); }
  // On a fault the real replacement is never asked to put its work in place.
  bool PutInPlace() override { return !env_.Fails("PutInPlace", path_) && real_->PutInPlace(); }
  std::string ErrorText() const override { return real_->ErrorText(); }
  std::string KeptWork() const override { return real_->KeptWork(); }

 private:
  FaultEnv& env_;
  std::unique_ptr<platform::Replacement> real_;
  std::string path_;
  // Declared after real_, so it is destroyed before the replacement whose file it refers to.
  std::unique_ptr<FaultFile> work_;
};

}  // namespace

void FaultEnv::Arm(long n, FaultMode mode) {
  calls_ = 0;
  fail_at_ = n;
  mode_ = mode;
  kind_.clear();
  occurrence_ = 0;
  first_fault_.clear();
  failed_removals_.clear();
}

void FaultEnv::ArmOn(std::string kind, std::string path_part, int occurrence) {
  // Must come first, because Arm clears kind_ and occurrence_. With 0 no call fails by its number.
  Arm(0);
  kind_ = std::move(kind);
  path_part_ = std::move(path_part);
  occurrence_ = occurrence;
  seen_ = 0;
}

bool FaultEnv::Fails(const char* kind, const std::string& path) {
  ++calls_;
  // With fail_at_ 3, calls 1 and 2 pass and call 3 fails; call 4 fails only under kPersistent.
  bool fails = fail_at_ > 0 &&
               (calls_ == fail_at_ || (mode_ == FaultMode::kPersistent && calls_ > fail_at_));
  if (occurrence_ > 0 && kind_ == kind && path.find(path_part_) != std::string::npos) {
    // seen_ counts matching calls only. For occurrence 2 the first match gives 1 and passes, the
    // second gives 2 and fails, and the third gives 3 and passes again.
    fails = ++seen_ == occurrence_;
  }
  if (fails && first_fault_.empty()) first_fault_ = std::string(kind) + " " + path;
  if (tracing_) trace_.push_back(std::string(kind) + " " + path);
  return fails;
}

std::string FaultEnv::ProgramPath() {
  return Fails("ProgramPath", "") ? "" : EnvWrapper::ProgramPath();
}

std::string FaultEnv::TempDirectory() {
  return Fails("TempDirectory", "") ? "" : EnvWrapper::TempDirectory();
}

bool FaultEnv::MakeDirectory(const std::string& path) {
  return !Fails("MakeDirectory", path) && EnvWrapper::MakeDirectory(path);
}

bool FaultEnv::RemoveFile(const std::string& path) {
  if (Fails("RemoveFile", path)) {
    // Noted so that a test can tell a file left by this fault from one the run forgot.
    failed_removals_.push_back(path);
    return false;
  }
  return EnvWrapper::RemoveFile(path);
}

platform::Opened FaultEnv::Open(const std::string& path, platform::OpenMode mode) {
  if (Fails("Open", path)) return Refused();
  return Wrapped(*this, EnvWrapper::Open(path, mode), path);
}

platform::Opened FaultEnv::OpenBesideProgram(const std::string& name) {
  if (Fails("OpenBesideProgram", name)) return Refused();
  return Wrapped(*this, EnvWrapper::OpenBesideProgram(name), name);
}

platform::Opened FaultEnv::CreateExclusive(const std::string& path) {
  if (Fails("CreateExclusive", path)) return Refused();
  return Wrapped(*this, EnvWrapper::CreateExclusive(path), path);
}

platform::Opened FaultEnv::OpenLog(const std::string& path, int lock_wait_ms) {
  if (Fails("OpenLog", path)) return Refused();
  return Wrapped(*this, EnvWrapper::OpenLog(path, lock_wait_ms), path);
}

platform::Begun FaultEnv::BeginReplacement(const std::string& path, int lock_wait_ms) {
  platform::Begun begun;
  if (Fails("BeginReplacement", path)) {
    // Reports a time-out instead of the kFailed that Refused gives, and does so without waiting.
    begun.status = platform::Status::kTimedOut;
    begun.error = "made to fail";
    return begun;
  }
  begun = EnvWrapper::BeginReplacement(path, lock_wait_ms);
  if (begun) begun.replacement = std::make_unique<FaultReplacement>(*this, std::move(begun.replacement), path);
  return begun;
}

long long FaultEnv::TimeInSeconds() {
  return Fails("TimeInSeconds", "") ? -1 : EnvWrapper::TimeInSeconds();
}

}  // namespace zevrin::testing
