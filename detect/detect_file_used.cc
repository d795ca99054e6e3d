#include <cstring>

#include "detect/run.h"
#include "shell/folder_windows.h"

namespace corvane {
namespace {

BOOL OutOfMemory() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

BOOL RunDetection(LPCSTR path, USED_PROCESS* processHead, PATH_NODE* folderHead) {
  PathArray folders;
  OutputDebugStringA("DetectFileUsed IN");
  std::memset(processHead, 0, sizeof *processHead);
  std::memset(folderHead, 0, sizeof *folderHead);
  EnumShellFolderWindows(&folders);
  const DriveKey key = MakeDriveKey(path);
  if (!FillFolderList(key, folders, folderHead) || folders.failed()) return OutOfMemory();
  if (!PassPrivilegeGate()) return FALSE;
  if (!ScanHandles(key, processHead)) return OutOfMemory();
  return TRUE;
}

}  // namespace
}  // namespace corvane

extern "C" BOOL WINAPI DetectFileUsed(LPCSTR path, USED_PROCESS* processHead,
                                      PATH_NODE* folderHead) {
  if (path == nullptr || processHead == nullptr || folderHead == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Nothing in a run throws (see base/path_array.h); the handler only keeps
  // an exception of the runtime from unwinding into the host.
  try {
    return corvane::RunDetection(path, processHead, folderHead);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
  }
  return FALSE;
}
