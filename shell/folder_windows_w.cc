#include "shell/folder_windows_w.h"

namespace corvane {

// Placeholder until the wide walk lands.
bool EnumShellFolderWindowsW(WideArray*) { return false; }

}  // namespace corvane
