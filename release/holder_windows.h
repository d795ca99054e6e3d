// A holder's top-level windows, as a person sees them: which to ask to
// close, and whether it is busy asking something itself.
#ifndef CORVANE_RELEASE_HOLDER_WINDOWS_H_
#define CORVANE_RELEASE_HOLDER_WINDOWS_H_

#include <windows.h>

#include "base/wide_text.h"
#include "release/pod_array.h"

namespace corvane {
namespace release {

// The top-level windows of process `pid` that a person could close: unowned,
// visible and enabled. False when memory ran out.
bool ClosableWindows(DWORD pid, PodArray<HWND>* windows);

// The window's title without sending it a message (InternalGetWindowText,
// which a hung window cannot hold up). Empty when it has none.
bool WindowTitle(HWND window, WideString* title);

// What the windows of process `pid` show now.
struct WindowState {
  bool modal = false;  // a visible top-level window is disabled, or a dialog box shows
  bool hung = false;   // a visible top-level window is hung (IsHungAppWindow)
};
WindowState ReadWindowState(DWORD pid);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_HOLDER_WINDOWS_H_
