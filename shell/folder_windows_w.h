// The shell's folder windows in UTF-16, at any length: the wide sibling of
// folder_windows.h for the survey.
#ifndef CORVANE_SHELL_FOLDER_WINDOWS_W_H_
#define CORVANE_SHELL_FOLDER_WINDOWS_W_H_

#include <cstddef>

#include "base/wide_text.h"

struct IWebBrowserApp;

namespace corvane {

// Told of one folder window: its browser object (valid during the call) and
// the file-system path of the folder it shows. False stops the walk.
using FolderVisitor = bool (*)(IWebBrowserApp* window, const wchar_t* path, std::size_t length,
                               void* context);

// Calls `visit` for each open shell folder window that shows a file-system
// folder, in the collection's order, on the calling thread (which must have
// initialised COM). Every COM reference and item id list it obtains is given
// back. Skips a window whose chain answers success with a null pointer. Asks
// for at most 65,536 windows. False when `visit` stopped the walk.
bool VisitShellFolderWindowsW(FolderVisitor visit, void* context);

// Appends to `folders`, in the collection's order, the file-system path of
// the folder that each open shell folder window shows. The calling thread
// must have initialised COM (the survey calls it on a thread of its own in
// the multithreaded apartment). Every COM reference and item id list it
// obtains is given back. Skips a window whose chain answers success with a
// null pointer. Asks for at most 65,536 windows. False when the array could
// not grow. Writes no debugger line.
bool EnumShellFolderWindowsW(Array<WideString>* folders);

}  // namespace corvane

#endif  // CORVANE_SHELL_FOLDER_WINDOWS_W_H_
