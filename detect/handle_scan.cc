#include <windows.h>

#include "base/debug_line.h"
#include "base/unique_resource.h"
#include "detect/run.h"
#include "handles/path_query.h"
#include "handles/privilege.h"
#include "handles/system_handles.h"
#include "process/used_file.h"

namespace corvane {
namespace {

// One snapshot entry of a file handle: brought into this process, resolved
// and, when it lies on the drive, filed under its process. The process id and
// the handle value are used whole (a class 16 snapshot has only their low 16
// bits to give). The duplicate is closed before the process handle. False
// when filing ran out of memory.
bool ExamineHandle(const HandleSnapshot::Entry& entry, const DriveKey& key,
                   USED_PROCESS* processHead, NameQueryRun* queries) {
  const DWORD processId = static_cast<DWORD>(entry.processId);
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE, FALSE, processId));
  if (!process) return true;
  UniqueHandle duplicate;
  if (!DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(entry.value), GetCurrentProcess(),
                       duplicate.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return true;
  }
  DebugLineF("Finding: uIdProcess:%d Info->aSH[r].Handle:0x%.8x", static_cast<int>(processId),
             static_cast<unsigned>(entry.value));
  char path[MAX_PATH];
  GetFilePathWithTimeout(path, duplicate.get(), queries);
  OutputDebugStringA("Finding Over");
  if (!IsOnDrive(key, path)) return true;
  DebugLineF("File Finded: %s", path);
  if (!AppendUsedFile(processId, processHead, path)) return false;
  OutputDebugStringA("Append Over");
  return true;
}

}  // namespace

bool PassPrivilegeGate() {
  static const char* const kPrivileges[] = {"SeDebugPrivilege", "SeTakeOwnershipPrivilege",
                                            "SeSecurityPrivilege", "SeAuditPrivilege"};
  for (const char* name : kPrivileges) {
    if (!EnablePrivilege(name)) return false;
  }
  return true;
}

DWORD ScanHandles(const DriveKey& key, USED_PROCESS* processHead) {
  g_hHeap = GetProcessHeap();
  DWORD error = ERROR_SUCCESS;
  const USHORT fileType = GetFileObjectType(&error);
  HandleSnapshot snapshot(g_hHeap);
  // Without the file type number no entry could be picked out: the run ends
  // before it takes the scan's snapshot.
  if (fileType != 0) {
    LONG status = 0;
    if (!snapshot.Take(&status)) error = Win32ErrorFromStatus(status);
  }
  if (snapshot.valid()) {
    const ULONG count = static_cast<ULONG>(snapshot.count());
    ULONG progress = 0;
    NameQueryRun queries;
    for (ULONG index = 0; index < count; ++index, progress += 100) {
      const HandleSnapshot::Entry entry = snapshot.at(index);
      const float fProgress =
          static_cast<float>(static_cast<double>(progress) / static_cast<double>(count));
      DebugLineF("DetectFileUsed fProgress:%.3f uIdProcess:%d index:%d count:%d",
                 static_cast<double>(fProgress), static_cast<int>(entry.processId),
                 static_cast<int>(index), static_cast<int>(count));
      if (entry.processId <= 4 || entry.objectType != fileType) continue;
      if (!ExamineHandle(entry, key, processHead, &queries)) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
    }
  }
  OutputDebugStringA("DetectFileUsed Debug 3");
  snapshot.Reset();
  OutputDebugStringA("DetectFileUsed OUT");
  return error;
}

}  // namespace corvane
