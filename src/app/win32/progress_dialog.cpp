// The progress window: a modeless dialog from template 100, created without
// an owner and never serviced by a message loop.  Everything it shows is
// painted by Paint (UpdateWindow) and by its creation; afterwards it is left
// alone.
#include "app/progress_dialog.h"

#include <windows.h>

#include "app/win32/resource.h"

namespace {

HWND AsWindow(void* window) { return static_cast<HWND>(window); }

// The dialog handles nothing itself.  TRUE for WM_INITDIALOG lets the
// system give the focus to the first control, as a dialog does by default.
INT_PTR CALLBACK ProgressDialogProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

}  // namespace

namespace zevrin {

ProgressDialog::ProgressDialog() = default;

ProgressDialog::~ProgressDialog() {
  // A window still open when its object goes away is destroyed with it.
  Destroy();
}

bool ProgressDialog::Create() {
  if (window_) return true;
  window_ = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_PROGRESS),
                               nullptr, ProgressDialogProc, 0);
  return window_ != nullptr;
}

void ProgressDialog::Center() {
  if (!window_) return;
  HWND window = AsWindow(window_);
  RECT area;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0)) return;
  RECT rect;
  if (!GetWindowRect(window, &rect)) return;
  const LONG width = rect.right - rect.left;
  const LONG height = rect.bottom - rect.top;
  LONG left = (area.left + area.right) / 2 - width / 2;
  LONG top = (area.top + area.bottom) / 2 - height / 2;
  // A window larger than the work area keeps its top left corner inside it.
  if (left + width > area.right) left = area.right - width;
  if (left < area.left) left = area.left;
  if (top + height > area.bottom) top = area.bottom - height;
  if (top < area.top) top = area.top;
  SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ProgressDialog::Show() {
  if (window_) ShowWindow(AsWindow(window_), SW_SHOW);
}

void ProgressDialog::Paint() {
  if (window_) UpdateWindow(AsWindow(window_));
}

void ProgressDialog::Destroy() {
  if (!window_) return;
  DestroyWindow(AsWindow(window_));
  window_ = nullptr;
}

}  // namespace zevrin
