/*
 * Answers questions about a process's top-level windows by walking them with EnumWindows. A small
 * struct travels through the LPARAM: it brings the process id to match and carries the answer
 * back. Each call walks the windows afresh and keeps nothing, so an answer holds for that moment
 * only.
 */
#include "release/holder_windows.h"

namespace corvane {
namespace release {
namespace {

struct Listing {
  DWORD pid;
  PodArray<HWND>* windows;
  bool failed;
};

// TRUE moves on to the next window. FALSE ends the walk, and `failed` tells the caller that memory
// was the reason.
BOOL CALLBACK ListWindow(HWND window, LPARAM parameter) {
  auto* listing = reinterpret_cast<Listing*>(parameter);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != listing->pid) return TRUE;
  // An owned window goes with its owner, and a disabled one is usually waiting behind a modal
  // dialog.
  if (GetWindow(window, GW_OWNER) != nullptr || !IsWindowVisible(window) ||
      !IsWindowEnabled(window)) {
    return TRUE;
  }
  if (!listing->windows->Append(window)) {
    listing->failed = true;
    return FALSE;
  }
  return TRUE;
}

struct StateScan {
  DWORD pid;
  WindowState state;
};

BOOL CALLBACK ScanWindow(HWND window, LPARAM parameter) {
  auto* scan = reinterpret_cast<StateScan*>(parameter);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // Owned and disabled windows are kept here, unlike in ListWindow, because they are the signs of
  // a modal state.
  if (pid != scan->pid || !IsWindowVisible(window)) return TRUE;
  if (IsHungAppWindow(window)) scan->state.hung = true;
  // A modal loop disables its owner; a dialog box has the dialog class.
  wchar_t className[16] = {};
  GetClassNameW(window, className, 16);
  if (!IsWindowEnabled(window) || lstrcmpW(className, L"#32770") == 0) scan->state.modal = true;
  return TRUE;
}

}  // namespace

bool ClosableWindows(DWORD pid, PodArray<HWND>* windows) {
  Listing listing = {pid, windows, false};
  EnumWindows(&ListWindow, reinterpret_cast<LPARAM>(&listing));
  return !listing.failed;
}

bool WindowTitle(HWND window, WideString* title) {
  // Titles longer than 511 characters are cut.
  wchar_t text[512];
  const int length = InternalGetWindowText(window, text, 512);
  return title->Assign(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

WindowState ReadWindowState(DWORD pid) {
  StateScan scan = {pid, WindowState()};
  EnumWindows(&ScanWindow, reinterpret_cast<LPARAM>(&scan));
  return scan.state;
}

}  // namespace release
}  // namespace corvane
