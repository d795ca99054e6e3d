/*
 * Installs the helper as a service, starts it and waits until it runs, then undoes all this in the
 * destructor. Each constructor step that fails records error_ and returns with pid_ still 0. The
 * handles opened so far stay in their members, and the destructor cleans up by which of them are
 * set.
 */
#include "tests/support/test_service.h"

#include "tests/support/corvane_module.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

constexpr int kPolls = 200;  // of 50 ms: 10 s
constexpr DWORD kPollMs = 50;

// Reads the thread's last error, so it must come straight after the failed call.
std::string Failed(const char* call) {
  return std::string(call) + " failed, error " + std::to_string(GetLastError());
}

}  // namespace

TestService::TestService(const std::wstring& name, const std::wstring& display,
                         const std::wstring& held) {
  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager_ == nullptr) {
    error_ = Failed("OpenSCManagerW");
    return;
  }
  // Quotes keep a name or path with spaces as one argument for the helper, which needs both.
  const std::wstring command =
      L"\"" + Wide(BesideExe("test_service.exe")) + L"\" \"" + name + L"\" \"" + held + L"\"";
  service_ = CreateServiceW(manager_, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                            command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  // A name already taken fails here too; service_ stays null, so the destructor does not delete
  // that other service.
  if (service_ == nullptr) {
    error_ = Failed("CreateServiceW");
    return;
  }
  if (!StartServiceW(service_, 0, nullptr)) {
    error_ = Failed("StartServiceW");
    return;
  }
  SERVICE_STATUS_PROCESS status = {};
  DWORD bytes = 0;
  // StartServiceW does not wait for the running state. The helper reports it after trying to open
  // its file, so the open has been attempted by then.
  for (int i = 0; i < kPolls; ++i) {
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &bytes)) {
      error_ = Failed("QueryServiceStatusEx");
      return;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) break;
    Sleep(kPollMs);
  }
  if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
    error_ =
        "the service did not run within 10 s (state " + std::to_string(status.dwCurrentState) + ")";
    return;
  }
  process_ =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
  if (process_ == nullptr) {
    error_ = Failed("OpenProcess");
    return;
  }
  // Set last, since ok() rests on it.
  pid_ = status.dwProcessId;
}

DWORD TestService::State() const {
  SERVICE_STATUS status = {};
  // A failed query counts as stopped, which also ends the destructor's wait.
  if (service_ == nullptr || !QueryServiceStatus(service_, &status)) return SERVICE_STOPPED;
  return status.dwCurrentState;
}

TestService::~TestService() {
  if (service_ != nullptr) {
    SERVICE_STATUS status = {};
    if (State() != SERVICE_STOPPED) ControlService(service_, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < kPolls && State() != SERVICE_STOPPED; ++i) Sleep(kPollMs);
    // The manager removes a service once it has stopped and its handles are closed, hence this
    // order.
    DeleteService(service_);
    CloseServiceHandle(service_);
  }
  if (process_ != nullptr) {
    // A service process that outlives its test keeps the prefix's server,
    // and whatever the server's programs inherited, alive.
    WaitForSingleObject(process_, kPolls * kPollMs);
    CloseHandle(process_);
  }
  if (manager_ != nullptr) CloseServiceHandle(manager_);
}

}  // namespace corvane_test
