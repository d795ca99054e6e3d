// FOLDERS: closing the shell's folder windows that show the scope, on a
// library thread in the multithreaded apartment (the host thread's COM state
// is never touched, and a collection that hangs cannot hold the call).
#ifndef CORVANE_RELEASE_FOLDER_CLOSE_H_
#define CORVANE_RELEASE_FOLDER_CLOSE_H_

#include <windows.h>

#include "base/wide_text.h"
#include "release/pod_array.h"

namespace corvane {
namespace release {

struct FolderClosing {
  TextList folders;           // the folders of the windows closed or tried, under the host's letter
  PodArray<HRESULT> results;  // IWebBrowserApp::Quit's answer for each
  bool failed = false;        // memory ran out
  bool timedOut = false;      // the thread did not finish in time and was let go
};

// Closes the folder windows showing a folder in the scope of `path` (the
// scope resolved again on the thread, placed as DetectFileUsedExW places
// folder windows), when `close` is set; otherwise only lists them (for a
// plan). Waits at most `waitMs` for the thread, which holds a reference to
// this module and its own copy of everything it uses, so that a thread let
// go is harmless. E_OUTOFMEMORY, or the HRESULT of a thread that could not
// start.
HRESULT CloseFolderWindows(const wchar_t* path, bool close, DWORD waitMs, FolderClosing* out);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_FOLDER_CLOSE_H_
