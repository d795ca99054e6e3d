/*
 * Turns process attach into InitInstance on the current application object, if one exists.
 */
#include <windows.h>

#include "module/win_app.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  corvane::CWinApp* app = corvane::CWinApp::Current();
  return app == nullptr || app->InitInstance();
}
