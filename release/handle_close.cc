#include "release/handle_close.h"

#include <tlhelp32.h>

#include "base/nt_api.h"
#include "base/unique_resource.h"
#include "release/pod_array.h"

namespace corvane {
namespace release {
namespace {

using CompareObjectHandlesFn = BOOL(WINAPI*)(HANDLE, HANDLE);

constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileFsVolumeInformation = 1;

struct FileIdentity {
  ULONG serial = 0;
  LONGLONG fileId = 0;
  bool hasFileId = false;
};

// The volume serial (FileFsVolumeInformation) and file id
// (FileInternalInformation) of a handle with no access rights; both
// classes need none. A volume handle has no file id.
bool ReadIdentity(HANDLE handle, FileIdentity* identity) {
  const auto queryFile = NtProc<NtQueryInformationFileFn>("NtQueryInformationFile");
  const auto queryVolume = NtProc<NtQueryVolumeInformationFileFn>("NtQueryVolumeInformationFile");
  if (queryFile == nullptr || queryVolume == nullptr) return false;
  // FILE_FS_VOLUME_INFORMATION: creation time, serial, label length, flag,
  // label.
  alignas(8) BYTE volume[64 + 2 * MAX_PATH] = {};
  NtIoStatusBlock io = {};
  const LONG status = queryVolume(handle, &io, volume, sizeof volume, kFileFsVolumeInformation);
  if (status < 0 && status != static_cast<LONG>(0x80000005)) return false;  // overflow: label only
  identity->serial = *reinterpret_cast<ULONG*>(volume + 8);
  LONGLONG fileId = 0;
  identity->hasFileId =
      queryFile(handle, &io, &fileId, sizeof fileId, kFileInternalInformation) >= 0;
  identity->fileId = fileId;
  return true;
}

bool SameObject(HANDLE a, HANDLE b) {
  const auto compare = reinterpret_cast<CompareObjectHandlesFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  if (compare != nullptr) return compare(a, b) != FALSE;
  FileIdentity x, y;
  if (!ReadIdentity(a, &x) || !ReadIdentity(b, &y)) return false;
  return x.serial == y.serial && x.hasFileId == y.hasFileId && x.fileId == y.fileId;
}

// The holder's threads, suspended while this lives.
class Suspension {
 public:
  explicit Suspension(DWORD pid) : pid_(pid) {}
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;
  ~Suspension() {
    LastErrorKeeper keep;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      ResumeThread(threads_[i].handle);
      CloseHandle(threads_[i].handle);
    }
  }

  // 0, or the error of a thread that could not be suspended.
  DWORD SuspendAll() {
    // Until a snapshot shows no thread that is not suspended yet: a thread
    // may start new ones until it is itself suspended.
    for (int round = 0; round < 16; ++round) {
      UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
      if (!snapshot) return GetLastError();
      THREADENTRY32 entry = {};
      entry.dwSize = sizeof entry;
      bool added = false;
      for (BOOL more = Thread32First(snapshot.get(), &entry); more;
           more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != pid_ || Known(entry.th32ThreadID)) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) {
          const DWORD error = GetLastError();
          if (error == ERROR_INVALID_PARAMETER) continue;  // it ended
          return error;
        }
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
          const DWORD error = GetLastError();
          CloseHandle(thread);
          return error;
        }
        if (!threads_.Append({entry.th32ThreadID, thread})) {
          ResumeThread(thread);
          CloseHandle(thread);
          return ERROR_NOT_ENOUGH_MEMORY;
        }
        added = true;
      }
      if (!added) return 0;
    }
    return ERROR_RETRY;
  }

 private:
  struct Thread {
    DWORD id;
    HANDLE handle;
  };
  bool Known(DWORD id) const {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (threads_[i].id == id) return true;
    }
    return false;
  }

  DWORD pid_;
  PodArray<Thread> threads_;
};

// A duplicate of the holder's `value` with no access rights; null when the
// value names nothing.
HANDLE Peek(HANDLE holder, ULONG_PTR value) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(holder, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0,
                       FALSE, 0)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

std::size_t CloseHolderHandles(DWORD pid, HANDLE holder, SeenHandle* handles, std::size_t count) {
  Suspension suspension(pid);
  const DWORD suspended = suspension.SuspendAll();
  std::size_t closed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    SeenHandle& handle = handles[i];
    if (suspended != 0) {
      handle.error = suspended;
      continue;
    }
    UniqueHandle now(Peek(holder, handle.value));
    if (!now) {
      handle.error = GetLastError();
      continue;
    }
    if (!SameObject(handle.seen, now.get())) {
      handle.error = ERROR_INVALID_HANDLE;
      continue;
    }
    HANDLE copy = nullptr;
    DuplicateHandle(holder, reinterpret_cast<HANDLE>(handle.value), GetCurrentProcess(), &copy, 0,
                    FALSE, DUPLICATE_CLOSE_SOURCE);
    if (copy != nullptr) CloseHandle(copy);
    UniqueHandle after(Peek(holder, handle.value));
    if (after && SameObject(handle.seen, after.get())) {
      handle.error = ERROR_ACCESS_DENIED;
      continue;
    }
    handle.error = 0;
    ++closed;
  }
  return closed;
}

}  // namespace release
}  // namespace corvane
