#include "survey/service_list.h"

#include <algorithm>
#include <cstdlib>

namespace corvane {
namespace survey {
namespace {

struct ManagerHandle {
  SC_HANDLE handle;
  ~ManagerHandle() {
    const DWORD error = GetLastError();
    if (handle != nullptr) CloseServiceHandle(handle);
    SetLastError(error);
  }
};

// Runs of this process ask the service manager one at a time: Wine's client
// of it leaks handles and heap blocks when several threads ask at once
// (seen on its 64-bit build), and one query takes milliseconds.
SRWLOCK g_askingManager = SRWLOCK_INIT;

struct AskingManager {
  AskingManager() { AcquireSRWLockExclusive(&g_askingManager); }
  ~AskingManager() { ReleaseSRWLockExclusive(&g_askingManager); }
};

}  // namespace

bool ReadServices(ProcessDetail* items, std::size_t count) {
  if (count == 0) return true;
  AskingManager asking;
  ManagerHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE)};
  if (manager.handle == nullptr) return true;
  DWORD resume = 0;
  // The reply carries the whole buffer, used or not (under Wine each 5.8 KB
  // of a pipe read is about 20 server requests): a small first buffer, then
  // the size the manager asks for the services that did not fit.
  DWORD room = 8 * 1024;
  for (int rounds = 0; rounds < 64; ++rounds) {
    BYTE* buffer = static_cast<BYTE*>(std::malloc(room));
    if (buffer == nullptr) return false;
    DWORD needed = 0, returned = 0;
    const BOOL ok =
        EnumServicesStatusExW(manager.handle, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                              buffer, room, &needed, &returned, &resume, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer);
    for (DWORD i = 0; (ok || error == ERROR_MORE_DATA) && i < returned; ++i) {
      const DWORD pid = services[i].ServiceStatusProcess.dwProcessId;
      ProcessDetail* end = items + count;
      ProcessDetail* at = std::lower_bound(
          items, end, pid, [](const ProcessDetail& d, DWORD value) { return d.pid < value; });
      if (at == end || at->pid != pid || services[i].lpServiceName == nullptr) continue;
      const wchar_t* display =
          services[i].lpDisplayName != nullptr ? services[i].lpDisplayName : L"";
      if (!AppendText(&at->serviceNames, services[i].lpServiceName) ||
          !AppendText(&at->serviceDisplayNames, display)) {
        std::free(buffer);
        return false;
      }
    }
    std::free(buffer);
    if (ok) return true;
    if (error != ERROR_MORE_DATA) return true;
    if (needed > room) room = needed + 4096;
  }
  return true;
}

}  // namespace survey
}  // namespace corvane
