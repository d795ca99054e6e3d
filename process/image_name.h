// The image base name of a process.
#ifndef CORVANE_PROCESS_IMAGE_NAME_H_
#define CORVANE_PROCESS_IMAGE_NAME_H_

#include <windows.h>

namespace corvane {

// 1 when the system's major version is 6 or higher; asked afresh each call.
BOOL IsVistaOrLater();

// Writes into `imageName` (MAX_PATH bytes) the base name of the image file of
// process `processId`: the text after the last backslash of its image path,
// read as multibyte text of the ANSI code page. Returns 1 when a name (maybe
// empty) was written, 0 with `imageName` untouched otherwise. It opens at
// most two process handles, one after the other: the first is closed before
// the second is opened, and both before it returns. Writes no debugger line.
BOOL GetProcessImageName(DWORD processId, char* imageName);

}  // namespace corvane

#endif  // CORVANE_PROCESS_IMAGE_NAME_H_
