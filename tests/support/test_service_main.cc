// A Win32 service of the tests, run by the service manager:
//
//   test_service.exe NAME PATH
//
// registers as the service NAME, opens PATH (creating it, sharing read,
// write and delete), says it runs, and holds the file until it is stopped,
// or for two minutes at most.
#include <windows.h>
#include <shellapi.h>

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;
constexpr DWORD kMostLifeMs = 120000;
wchar_t* g_name = nullptr;
wchar_t* g_path = nullptr;

void Report(DWORD state) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = 5000;
  SetServiceStatus(g_status, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
  }
  return NO_ERROR;
}

void WINAPI Main(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(g_name, &Control, nullptr);
  if (g_status == nullptr) return;
  Report(SERVICE_START_PENDING);
  HANDLE file = CreateFileW(g_path, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  Report(SERVICE_RUNNING);
  // A service that is never stopped would keep the prefix's server alive.
  WaitForSingleObject(g_stop, kMostLifeMs);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count < 3) return 2;
  g_name = args[1];
  g_path = args[2];
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{g_name, &Main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
