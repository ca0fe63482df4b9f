// POSIX has no progress window: every operation does nothing.
#include "app/progress_dialog.h"

namespace zevrin {

ProgressDialog::ProgressDialog() = default;
ProgressDialog::~ProgressDialog() = default;
bool ProgressDialog::Create() { return false; }
void ProgressDialog::Center() {}
void ProgressDialog::Show() {}
void ProgressDialog::Paint() {}
void ProgressDialog::Destroy() {}

}  // namespace zevrin
