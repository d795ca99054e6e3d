/* A host built the way MSVC's tools build one: an MSVC-target compiler,
 * linked by an MSVC-style linker (/SAFESEH on x86) against Corvane.lib. It
 * uses no C runtime, so it needs nothing of MSVC's own libraries. */
#include "include/corvane.h"

static void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)lstrlenA(text), &written, NULL);
}

void __stdcall HostEntry(void) {
  USED_PROCESS processes;
  PATH_NODE folders;
  volatile unsigned char* bytes;
  unsigned i;
  BOOL ok;
  bytes = (volatile unsigned char*)&processes;
  for (i = 0; i < sizeof processes; ++i) bytes[i] = 0x5A;
  bytes = (volatile unsigned char*)&folders;
  for (i = 0; i < sizeof folders; ++i) bytes[i] = 0x5A;
  /* An empty path names no drive: both heads come back empty. */
  ok = DetectFileUsed("", &processes, &folders) && processes.dwProcessId == 0 &&
       processes.pFileList == NULL && processes.pNext == NULL && folders.szPath[0] == '\0' &&
       folders.pNext == NULL && FreeAllocBuff(&processes, &folders) == TRUE;
  Say(ok ? "msvc host: ok\n" : "msvc host: failed\n");
  ExitProcess(ok ? 0 : 1);
}
