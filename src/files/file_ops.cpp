#include "files/file_ops.h"

#include <cstdio>

namespace zevrin {
using platform::CurrentEnv;

platform::File* ReserveWorkFile(platform::Replacement& replacement) {
  platform::File* work = nullptr;
  DrawName([&](const std::string& digits) { return (work = replacement.CreateWork(digits)) != nullptr; });
  return work;
}

platform::Opened ReserveScratchFile(platform::Replacement& replacement) {
  platform::Opened scratch;
  DrawName([&](const std::string& digits) { return bool(scratch = replacement.CreateScratch(digits)); });
  return scratch;
}

BufferedWriter::BufferedWriter(platform::File& file, std::size_t capacity)
    // Left uncleared: a small file touches only the first pages of a
    // large buffer, and clearing it would fault in all of them.
    : file_(file), capacity_(capacity), buffer_(new char[capacity]) {}

void BufferedWriter::WriteLarge(std::string_view bytes) {
  Flush();
  if (bytes.size() >= capacity_) {
    if (also_) also_->Write(bytes.data(), bytes.size());
    ok_ = ok_ && file_.Write(bytes.data(), bytes.size());
    handed_ += static_cast<long long>(bytes.size());
  } else {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
  }
}

bool BufferedWriter::Flush() {
  if (used_ > 0) {
    if (also_) also_->Write(buffer_.get(), used_);
    ok_ = ok_ && file_.Write(buffer_.get(), used_);
    handed_ += static_cast<long long>(used_);
    used_ = 0;
  }
  return ok_;
}

namespace {

bool Fail(RewriteReport& report, platform::Status status, std::string error) {
  report.status = status;
  report.error = std::move(error);
  return false;
}

bool Rewrite(const std::string& path, const Producer& produce, RewriteReport& report) {
  if (path.empty()) return Fail(report, platform::Status::kMissing, "no file named");
  // The platform makes the file's missing folders once it knows what the
  // path names: none for a device, those of the file a link names.
  platform::Begun begun = CurrentEnv().BeginReplacement(path, kLockWaitMilliseconds);
  if (!begun) return Fail(report, begun.status, begun.error);
  platform::Replacement& replacement = *begun.replacement;
  platform::Opened current = replacement.OpenCurrent();
  if (!current && current.status != platform::Status::kMissing) {
    return Fail(report, current.status, current.error);
  }
  report.had_old = bool(current);
  report.old_size = current.size;
  if (current) report.old_identity = current->Identity();
  platform::File* work = ReserveWorkFile(replacement);
  if (!work) return Fail(report, platform::Status::kFailed, "no work file could be created");
  report.new_identity = work->Identity();
  BufferedWriter writer(*work, BufferedWriter::kFileCapacity);
  if (!produce(current, replacement, writer)) {
    // The producer says why, where it knows.
    if (report.status == platform::Status::kOk) report.status = platform::Status::kFailed;
    return false;
  }
  if (!writer.Flush()) return Fail(report, platform::Status::kFailed, work->ErrorText());
  report.new_size = writer.handed();
  if (!replacement.KeepProperties()) {
    return Fail(report, platform::Status::kFailed, "the old file's properties could not be kept");
  }
  if (!work->Sync()) return Fail(report, platform::Status::kFailed, work->ErrorText());
  // An open handle on the old file would stop Windows from renaming over it.
  current.file.reset();
  if (!replacement.PutInPlace()) {
    std::string why = "the new version could not be put in place";
    if (!replacement.ErrorText().empty()) why += ": " + replacement.ErrorText();
    report.kept_work = replacement.KeptWork();
    report.changed = replacement.Changed();
    return Fail(report, platform::Status::kFailed, why);
  }
  return true;
}

}  // namespace

int RewriteFile(const std::string& path, const Producer& produce, RewriteReport* report) {
  RewriteReport local;
  RewriteReport& out = report ? *report : local;
  out.replaced = Rewrite(path, produce, out);
  return out.replaced ? 1 : 0;
}

}  // namespace zevrin
