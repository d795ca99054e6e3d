// locker_module.dll: a DLL with nothing in it, for helpers to load from a
// test drive.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
