// closing_holder.exe: a holder with a window, for the tests of freeing.
//
//   closing_holder.exe READY QUIT --parent PID [--on-close exit|ignore|modal]
//                     [--no-window] [--title TEXT] [--reopen PATH REPORT]
//                     [--mark-close FILE] [--exit-after MS] PATH...
//
// opens every PATH (created when missing; sharing read, write and delete),
// and, unless --no-window, shows a top-level window titled TEXT. On WM_CLOSE
// it exits (exit, the default), does nothing (ignore), or asks "Save
// changes?" in a modal message box owned by its window (modal). With
// --reopen, once its first PATH's handle has been closed from outside, it
// opens PATH and writes "CLOSED OPENED" (the two handle values, in hex) to
// the file REPORT. With --mark-close, each WM_CLOSE creates FILE first. It
// sets the event READY once all this is in place, and ends when the event
// QUIT is set, process PID ends, or MS milliseconds have passed (QUIT may
// then name no event: for a caller that cannot make one).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> args;
  const wchar_t* p = GetCommandLineW();
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'\0') break;
    std::wstring arg;
    bool quoted = false;
    for (; *p != L'\0' && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      if (*p == L'"') {
        quoted = !quoted;
      } else {
        arg += *p;
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::wstring g_onClose = L"exit";
std::wstring g_markClose;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    if (!g_markClose.empty()) {
      CloseHandle(CreateFileW(g_markClose.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (g_onClose == L"ignore") return 0;
    if (g_onClose == L"modal") {
      MessageBoxW(window, L"Save changes?", L"closing_holder", MB_YESNOCANCEL);
      return 0;
    }
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

struct Reopen {
  HANDLE watched;
  std::wstring path;
  std::wstring report;
};

DWORD WINAPI WatchClose(void* parameter) {
  auto* reopen = static_cast<Reopen*>(parameter);
  DWORD flags = 0;
  while (GetHandleInformation(reopen->watched, &flags)) Sleep(10);
  HANDLE opened = CreateFileW(reopen->path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%lx %lx",
                    static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(reopen->watched)),
                    static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(opened)));
  HANDLE report = CreateFileW(reopen->report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(report, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(report);
  return 0;
}

struct Ends {
  HANDLE quit;
  HANDLE parent;
  DWORD afterMs;
};

// Ends the process whatever its window is doing (a modal loop included).
DWORD WINAPI WatchEnd(void* parameter) {
  auto* ends = static_cast<Ends*>(parameter);
  HANDLE waits[2] = {};
  DWORD count = 0;
  if (ends->quit != nullptr) waits[count++] = ends->quit;
  if (ends->parent != nullptr) waits[count++] = ends->parent;
  if (count == 0) {
    Sleep(ends->afterMs);
  } else {
    WaitForMultipleObjects(count, waits, FALSE, ends->afterMs);
  }
  ExitProcess(0);
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = Arguments();
  if (args.size() < 3) return 2;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  Ends ends = {OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str()), nullptr, INFINITE};
  bool window = true;
  std::wstring title = L"closing_holder";
  Reopen reopen = {nullptr, L"", L""};
  std::vector<HANDLE> held;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == L"--parent" && i + 1 < args.size()) {
      ends.parent = OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == L"--on-close" && i + 1 < args.size()) {
      g_onClose = args[++i];
    } else if (args[i] == L"--mark-close" && i + 1 < args.size()) {
      g_markClose = args[++i];
    } else if (args[i] == L"--exit-after" && i + 1 < args.size()) {
      ends.afterMs = std::wcstoul(args[++i].c_str(), nullptr, 10);
    } else if (args[i] == L"--no-window") {
      window = false;
    } else if (args[i] == L"--title" && i + 1 < args.size()) {
      title = args[++i];
    } else if (args[i] == L"--reopen" && i + 2 < args.size()) {
      reopen.path = args[++i];
      reopen.report = args[++i];
    } else {
      HANDLE file = CreateFileW(args[i].c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return 3;
      held.push_back(file);
    }
  }
  if (ends.quit == nullptr && ends.afterMs == INFINITE) return 2;
  CloseHandle(CreateThread(nullptr, 0, &WatchEnd, &ends, 0, nullptr));
  if (!reopen.path.empty() && !held.empty()) {
    reopen.watched = held.front();
    CloseHandle(CreateThread(nullptr, 0, &WatchClose, &reopen, 0, nullptr));
  }
  if (!window) {
    if (ready != nullptr) SetEvent(ready);
    Sleep(INFINITE);
  }
  WNDCLASSW type = {};
  type.lpfnWndProc = &WindowProc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"CorvaneWindowHolder";
  RegisterClassW(&type);
  HWND shown =
      CreateWindowExW(0, type.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                      200, 100, nullptr, nullptr, type.hInstance, nullptr);
  if (shown == nullptr) return 8;
  if (ready != nullptr) SetEvent(ready);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  for (HANDLE file : held) CloseHandle(file);
  return 0;
}
