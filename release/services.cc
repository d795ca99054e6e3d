/*
 * Takes a snapshot of the active Win32 services with their process ids, answers lookups on it in
 * both directions, and stops a service through the service control manager. Read fills the two
 * parallel lists that Count and ProcessOf search, so it has to run before them. StopService and
 * ServiceStopped ignore the snapshot and ask the manager afresh.
 */
#include "release/services.h"

#include <cstdlib>

namespace corvane {
namespace release {
namespace {

// Closing a handle may change the thread's last error, so the destructor puts the old value back.
struct ServiceHandle {
  SC_HANDLE value = nullptr;
  ~ServiceHandle() {
    if (value != nullptr) {
      const DWORD error = GetLastError();
      CloseServiceHandle(value);
      SetLastError(error);
    }
  }
};

}  // namespace

// False means memory ran out; a manager that can't be opened gives true with nothing added.
bool ServiceList::Read() {
  ServiceHandle manager;
  manager.value = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager.value == nullptr) return true;
  DWORD needed = 0, count = 0, resume = 0;
  BYTE* buffer = nullptr;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    count = 0;
    resume = 0;
    if (EnumServicesStatusExW(manager.value, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                              buffer, size, &needed, &count, &resume, nullptr)) {
      break;
    }
    if (GetLastError() != ERROR_MORE_DATA) {
      count = 0;
      break;
    }
    std::free(buffer);
    // The first call has no buffer and only learns the size: if `needed` is 20000, the next call
    // gets 24096 bytes, which leaves room for services started in between.
    size = needed + 4096;
    buffer = static_cast<BYTE*>(std::malloc(size));
    if (buffer == nullptr) return false;
  }
  bool grown = true;
  const auto* rows = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer);
  for (DWORD i = 0; buffer != nullptr && grown && i < count; ++i) {
    // Both lists grow in step, so one index gives a service and its process.
    grown = names_.Append(rows[i].lpServiceName) &&
            pids_.Append(rows[i].ServiceStatusProcess.dwProcessId);
  }
  std::free(buffer);
  return grown;
}

// Several services can share a process: with `pids_` of 800, 912, 800, asking for 800 returns 2
// and `*name` points at the first entry. Pid 0 matches nothing.
ULONG ServiceList::Count(DWORD pid, const WideString** name) const {
  ULONG count = 0;
  if (name != nullptr) *name = nullptr;
  for (std::size_t i = 0; i < pids_.size(); ++i) {
    if (pids_[i] != pid || pid == 0) continue;
    if (count++ == 0 && name != nullptr) *name = &names_.at(i);
  }
  return count;
}

// Returns 0 when the snapshot has no such name, a pid that Count never matches.
DWORD ServiceList::ProcessOf(const wchar_t* name) const {
  for (std::size_t i = 0; i < pids_.size(); ++i) {
    const WideString& known = names_.at(i);
    if (CompareOrdinalNoCase(known.c_str(), known.size(), name, wcslen(name)) == 0) {
      return pids_[i];
    }
  }
  return 0;
}

DWORD StopService(const wchar_t* name) {
  ServiceHandle manager;
  manager.value = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager.value == nullptr) return GetLastError();
  ServiceHandle service;
  service.value = OpenServiceW(manager.value, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service.value == nullptr) return GetLastError();
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.value, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return GetLastError();
  }
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
  // A service may refuse a stop for good or just in its current state, for example while starting.
  if ((status.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) return ERROR_NOT_SUPPORTED;
  SERVICE_CONTROL_STATUS_REASON_PARAMSW reason = {};
  reason.dwReason = SERVICE_STOP_REASON_FLAG_PLANNED | SERVICE_STOP_REASON_MAJOR_OTHER |
                    SERVICE_STOP_REASON_MINOR_OTHER;
  reason.pszComment = const_cast<LPWSTR>(L"Corvane: freeing a drive");
  // Success means the stop request was accepted; the service may still be shutting down, and
  // ServiceStopped tells when it is done.
  if (!ControlServiceExW(service.value, SERVICE_CONTROL_STOP, SERVICE_CONTROL_STATUS_REASON_INFO,
                         &reason)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

bool ServiceStopped(const wchar_t* name) {
  ServiceHandle manager;
  manager.value = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager.value == nullptr) return false;
  ServiceHandle service;
  service.value = OpenServiceW(manager.value, name, SERVICE_QUERY_STATUS);
  // A service that no longer exists counts as stopped; any other failure to open it, such as
  // denied access, counts as not stopped.
  if (service.value == nullptr) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  return QueryServiceStatusEx(service.value, SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed) &&
         status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace release
}  // namespace corvane
