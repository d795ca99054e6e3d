// window_holder.exe MILLISECONDS PATH...: holds each PATH open (created when
// missing) and a window for MILLISECONDS. The window makes it a
// client of the desktop, like any program with a window: Wine's desktop
// process (explorer.exe /desktop) lives as long as such a client does.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const DWORD lifetime = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  for (int i = 2; i < argc; ++i) {
    // Kept open until the process ends.
    if (CreateFileA(argv[i], GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr) == INVALID_HANDLE_VALUE) {
      return 1;
    }
  }
  // A hidden top-level window needs the desktop window (Wine fails to make
  // it without a display, but has connected to the desktop by then); a
  // message-only window needs no display.
  CreateWindowExW(0, L"STATIC", L"window_holder", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                  nullptr);
  if (CreateWindowExW(0, L"STATIC", L"window_holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                      nullptr) == nullptr) {
    return 1;
  }
  const ULONGLONG end = GetTickCount64() + lifetime;
  for (ULONGLONG now; (now = GetTickCount64()) < end;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
  return 0;
}
