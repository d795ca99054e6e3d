/* A plain C host: calls both exports through the import library, and looks
 * them up by name and by ordinal. */
#include <stdio.h>
#include <string.h>

#include "include/corvane.h"

static int RunOnce(PFN_DETECTFILEUSED detect, PFN_FREEALLOCBUFF release, const char* how) {
  USED_PROCESS processes;
  PATH_NODE folders;
  memset(&processes, 0x5A, sizeof processes);
  memset(&folders, 0x5A, sizeof folders);
  /* An empty path names no drive: both lists stay empty. */
  if (!detect("", &processes, &folders)) {
    printf("%s: DetectFileUsed failed\n", how);
    return 0;
  }
  if (processes.dwProcessId != 0 || processes.pFileList != NULL || processes.pNext != NULL ||
      folders.szPath[0] != '\0' || folders.pNext != NULL) {
    printf("%s: heads not empty\n", how);
    return 0;
  }
  if (release(&processes, &folders) != TRUE) {
    printf("%s: FreeAllocBuff failed\n", how);
    return 0;
  }
  return 1;
}

int main(void) {
  HMODULE module = GetModuleHandleA("Corvane.dll");
  /* Through void (*)(void), the generic function pointer, as FARPROC's type
   * differs between the widths. */
  PFN_DETECTFILEUSED by_name =
      (PFN_DETECTFILEUSED)(void (*)(void))GetProcAddress(module, "DetectFileUsed");
  PFN_FREEALLOCBUFF free_by_name =
      (PFN_FREEALLOCBUFF)(void (*)(void))GetProcAddress(module, "FreeAllocBuff");
  PFN_DETECTFILEUSED by_ordinal =
      (PFN_DETECTFILEUSED)(void (*)(void))GetProcAddress(module, MAKEINTRESOURCEA(1));
  PFN_FREEALLOCBUFF free_by_ordinal =
      (PFN_FREEALLOCBUFF)(void (*)(void))GetProcAddress(module, MAKEINTRESOURCEA(2));
  int ok = 0;
  if (by_name != by_ordinal || free_by_name != free_by_ordinal || by_name == NULL) {
    printf("lookups differ\n");
    return 1;
  }
  ok += RunOnce(DetectFileUsed, FreeAllocBuff, "import library");
  ok += RunOnce(by_name, free_by_name, "by name");
  ok += RunOnce(by_ordinal, free_by_ordinal, "by ordinal");
  printf("c host: %d calls ok\n", ok);
  return ok == 3 ? 0 : 1;
}
