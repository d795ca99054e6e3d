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
// and, when it lies on the drive, filed under its process. The duplicate is
// closed before the process handle. False when filing ran out of memory.
bool ExamineHandle(const SYSTEM_HANDLE& entry, const DriveKey& key, USED_PROCESS* processHead) {
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE, FALSE, entry.uIdProcess));
  if (!process) return true;
  UniqueHandle duplicate;
  if (!DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entry.Handle)),
                       GetCurrentProcess(), duplicate.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return true;
  }
  DebugLineF("Finding: uIdProcess:%d Info->aSH[r].Handle:0x%.8x", static_cast<int>(entry.uIdProcess),
             static_cast<unsigned>(entry.Handle));
  char path[MAX_PATH];
  GetFilePathWithTimeout(path, duplicate.get());
  OutputDebugStringA("Finding Over");
  if (!IsOnDrive(key, path)) return true;
  DebugLineF("File Finded: %s", path);
  if (!AppendUsedFile(entry.uIdProcess, processHead, path)) return false;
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

bool ScanHandles(const DriveKey& key, USED_PROCESS* processHead) {
  g_hHeap = GetProcessHeap();
  const UCHAR fileType = GetFileObjectType();
  UniqueHeapBlock snapshot(g_hHeap, QuerySystemHandles());
  bool filed = true;
  if (snapshot) {
    const SYSTEM_HANDLE_INFO* info = snapshot.as<SYSTEM_HANDLE_INFO>();
    ULONG progress = 0;
    for (ULONG index = 0; index < info->uCount; ++index, progress += 100) {
      const SYSTEM_HANDLE& entry = info->aSH[index];
      const float fProgress =
          static_cast<float>(static_cast<double>(progress) / static_cast<double>(info->uCount));
      DebugLineF("DetectFileUsed fProgress:%.3f uIdProcess:%d index:%d count:%d",
                 static_cast<double>(fProgress), static_cast<int>(entry.uIdProcess),
                 static_cast<int>(index), static_cast<int>(info->uCount));
      if (entry.uIdProcess <= 4 || entry.ObjectType != fileType) continue;
      if (!ExamineHandle(entry, key, processHead)) {
        filed = false;
        break;
      }
    }
  }
  OutputDebugStringA("DetectFileUsed Debug 3");
  snapshot.reset();
  OutputDebugStringA("DetectFileUsed OUT");
  return filed;
}

}  // namespace corvane
