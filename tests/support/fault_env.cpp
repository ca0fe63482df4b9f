#include "support/fault_env.h"

namespace zevrin::testing {
namespace {

using platform::File;

// A file whose every call goes through the counting of its FaultEnv.
class FaultFile : public File {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<File> file, std::string path)
      : env_(env), file_(std::move(file)), path_(std::move(path)) {}

  long Read(char* buffer, std::size_t size) override {
    if (env_.Fails("Read", path_)) return -1;
    return file_->Read(buffer, size);
  }
  bool Write(const char* data, std::size_t size) override {
    if (env_.Fails("Write", path_)) {
      file_->Write(data, size / 2);
      return false;
    }
    return file_->Write(data, size);
  }
  bool Flush() override { return !env_.Fails("Flush", path_) && file_->Flush(); }
  bool Sync() override { return !env_.Fails("Sync", path_) && file_->Sync(); }
  bool Close() override {
    bool fails = env_.Fails("Close", path_);
    bool closed = file_->Close();
    return !fails && closed;
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<File> file_;
  std::string path_;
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
  Arm(0);
  kind_ = std::move(kind);
  path_part_ = std::move(path_part);
  occurrence_ = occurrence;
  seen_ = 0;
}

bool FaultEnv::Fails(const char* kind, const std::string& path) {
  ++calls_;
  bool fails = fail_at_ > 0 &&
               (calls_ == fail_at_ || (mode_ == FaultMode::kPersistent && calls_ > fail_at_));
  if (occurrence_ > 0 && kind_ == kind && path.find(path_part_) != std::string::npos) {
    fails = ++seen_ == occurrence_;
  }
  if (fails && first_fault_.empty()) first_fault_ = std::string(kind) + " " + path;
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

bool FaultEnv::CopyFileOver(const std::string& from, const std::string& to) {
  return !Fails("CopyFileOver", to) && EnvWrapper::CopyFileOver(from, to);
}

bool FaultEnv::RemoveFile(const std::string& path) {
  if (Fails("RemoveFile", path)) {
    failed_removals_.push_back(path);
    return false;
  }
  return EnvWrapper::RemoveFile(path);
}

bool FaultEnv::SetNormalAttributes(const std::string& path) {
  return !Fails("SetNormalAttributes", path) && EnvWrapper::SetNormalAttributes(path);
}

bool FaultEnv::PathExists(const std::string& path) {
  // A query that fails cannot see the file.
  return !Fails("PathExists", path) && EnvWrapper::PathExists(path);
}

std::unique_ptr<File> FaultEnv::Open(const std::string& path, platform::OpenMode mode) {
  if (Fails("Open", path)) return nullptr;
  auto file = EnvWrapper::Open(path, mode);
  if (!file) return nullptr;
  return std::make_unique<FaultFile>(*this, std::move(file), path);
}

bool FaultEnv::CreateExclusive(const std::string& path) {
  return !Fails("CreateExclusive", path) && EnvWrapper::CreateExclusive(path);
}

std::string FaultEnv::FinalPath(const std::string& path) {
  // What the platform gives back when it cannot resolve the path.
  return Fails("FinalPath", path) ? path : EnvWrapper::FinalPath(path);
}

bool FaultEnv::ReplaceFileAtomically(const std::string& replacement, const std::string& target) {
  return !Fails("ReplaceFileAtomically", target) &&
         EnvWrapper::ReplaceFileAtomically(replacement, target);
}

long long FaultEnv::TimeInSeconds() {
  return Fails("TimeInSeconds", "") ? -1 : EnvWrapper::TimeInSeconds();
}

}  // namespace zevrin::testing
