#include <cstring>
#include <new>

#include "detect/run.h"
#include "shell/folder_windows.h"

namespace corvane {
namespace {

BOOL RunDetection(LPCSTR path, USED_PROCESS* processHead, PATH_NODE* folderHead) {
  std::vector<std::string> folders;
  OutputDebugStringA("DetectFileUsed IN");
  std::memset(processHead, 0, sizeof *processHead);
  std::memset(folderHead, 0, sizeof *folderHead);
  EnumShellFolderWindows(&folders);
  const DriveKey key = MakeDriveKey(path);
  FillFolderList(key, folders, folderHead);
  if (!PassPrivilegeGate()) return FALSE;
  ScanHandles(key, processHead);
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
  try {
    return corvane::RunDetection(path, processHead, folderHead);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
  }
  return FALSE;
}
