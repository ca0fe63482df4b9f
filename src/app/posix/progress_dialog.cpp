// POSIX has no progress window: every operation does nothing.
#include "app/progress_dialog.h"

ProgressDialog::ProgressDialog() = default;
ProgressDialog::~ProgressDialog() = default;
bool ProgressDialog::Create() { return false; }
void ProgressDialog::CenterWindow() {}
void ProgressDialog::ShowWindow() {}
void ProgressDialog::UpdateWindow() {}
void ProgressDialog::DestroyWindow() {}
