#include <cstring>

#include "detect/run.h"
#include "shell/folder_windows.h"

namespace corvane {
namespace {

// One run; returns ERROR_SUCCESS or the Win32 error that ended it. The error
// is taken where the failure happened and handed to the host only after
// every owner of the run has been given back.
DWORD RunDetection(LPCSTR path, USED_PROCESS* processHead, PATH_NODE* folderHead) {
  PathArray folders;
  OutputDebugStringA("DetectFileUsed IN");
  std::memset(processHead, 0, sizeof *processHead);
  std::memset(folderHead, 0, sizeof *folderHead);
  EnumShellFolderWindows(&folders);
  const DriveKey key = MakeDriveKey(path);
  if (!FillFolderList(key, folders, folderHead) || folders.failed()) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!PassPrivilegeGate()) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED;
  }
  return ScanHandles(key, processHead);
}

}  // namespace
}  // namespace corvane

extern "C" BOOL WINAPI DetectFileUsed(LPCSTR path, USED_PROCESS* processHead,
                                      PATH_NODE* folderHead) {
  if (path == nullptr || processHead == nullptr || folderHead == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Nothing in a run throws (see base/array.h); the handler only keeps
  // an exception of the runtime from unwinding into the host.
  DWORD error = ERROR_INTERNAL_ERROR;
  try {
    error = corvane::RunDetection(path, processHead, folderHead);
  } catch (...) {
  }
  if (error == ERROR_SUCCESS) return TRUE;
  SetLastError(error);
  return FALSE;
}
