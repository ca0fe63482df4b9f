// The small "please wait" window shown while the merge runs.  No message
// loop serves it: it is painted once and left alone until it is destroyed.
// Every call does nothing when the window could not be created, and the
// POSIX build has no window at all.
#pragma once

namespace zevrin {

class ProgressDialog {
 public:
  ProgressDialog();  // no parent window
  ~ProgressDialog();
  ProgressDialog(const ProgressDialog&) = delete;
  ProgressDialog& operator=(const ProgressDialog&) = delete;

  // Creates the window, hidden and modeless, from dialog template 100 with
  // no owner.  False when it cannot be created.
  bool Create();
  // Centres the window in the screen's work area (the framework's
  // CenterWindow with no alternate owner).
  void Center();
  // Shows it (ShowWindow with SW_SHOW).
  void Show();
  // Paints it at once (UpdateWindow).
  void Paint();
  // DestroyWindow; the object can be destroyed afterwards.
  void Destroy();

 private:
  void* window_ = nullptr;  // the HWND on Windows
};

}  // namespace zevrin
