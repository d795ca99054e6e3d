// The file-system folders shown by the desktop shell's open windows.
#ifndef CORVANE_SHELL_FOLDER_WINDOWS_H_
#define CORVANE_SHELL_FOLDER_WINDOWS_H_

#include "base/path_array.h"

namespace corvane {

// Appends to `folders`, in the order of the shell's window collection, the
// path (ANSI code page) of the folder that each open shell folder window
// shows. Initialises COM on the calling thread (never undone). Every COM
// reference and item id list it obtains is given back before it returns.
// When the array cannot grow the walk stops there (folders->failed() tells).
// Returns 1 whatever happens. Writes no debugger line.
int EnumShellFolderWindows(PathArray* folders);

}  // namespace corvane

#endif  // CORVANE_SHELL_FOLDER_WINDOWS_H_
