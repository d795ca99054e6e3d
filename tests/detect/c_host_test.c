/* A plain C host: calls both exports through the import library, and looks
 * them up by name and by ordinal; and a host that knows only the first
 * version of the modern result. */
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

/* A host built against the first version of the modern records: it knows
 * CORVANE_RESULT up to fDebugPrivilege and nothing after it, as its own
 * copy of that layout. Against this DLL it reads what it knows, sees a
 * cbSize at least as large as its own, and frees the result. */
typedef struct V1_RESULT {
  DWORD cbSize;
  ULONG cProcesses;
  const CORVANE_PROCESS* pProcesses;
  ULONG cFolders;
  const LPCWSTR* ppszFolders;
  ULONG cUnseen;
  const CORVANE_UNSEEN* pUnseen;
  ULONG cHandles;
  ULONG cFileHandles;
  ULONG cNotDuplicated;
  ULONG cTimedOut;
  ULONG cUnresolved;
  ULONG cModulesUnread;
  BOOL fDebugPrivilege;
} V1_RESULT;

typedef HRESULT(WINAPI* PFN_V1_DETECT)(LPCWSTR, const CORVANE_OPTIONS*, V1_RESULT**);
typedef void(WINAPI* PFN_V1_FREE)(V1_RESULT*);

static int RunVersionOneHost(HMODULE module) {
  PFN_V1_DETECT detect = (PFN_V1_DETECT)(void (*)(void))GetProcAddress(module, "DetectFileUsedExW");
  PFN_V1_FREE release = (PFN_V1_FREE)(void (*)(void))GetProcAddress(module, "FreeDetectResult");
  CORVANE_OPTIONS options;
  V1_RESULT* result = (V1_RESULT*)(ULONG_PTR)0x5A5A5A5A;
  wchar_t drive[4];
  HRESULT hr;
  if (detect == NULL || release == NULL) return 0;
  memset(&options, 0, sizeof options);
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.dwFlags = CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY;
  /* The drive of this host's own folder. */
  drive[0] = L'C';
  drive[1] = L':';
  drive[2] = 0;
  {
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(NULL, path, MAX_PATH) != 0 && path[1] == L':') drive[0] = path[0];
  }
  hr = detect(drive, &options, &result);
  if (hr != S_OK || result == NULL) {
    printf("version-1 host: 0x%08lx\n", (unsigned long)hr);
    return 0;
  }
  if (result->cbSize < sizeof(V1_RESULT) || result->cHandles == 0 ||
      (result->cProcesses == 0) != (result->pProcesses == NULL) ||
      (result->cUnseen == 0) != (result->pUnseen == NULL)) {
    printf("version-1 host: cbSize %lu, %lu handles\n", (unsigned long)result->cbSize,
           (unsigned long)result->cHandles);
    release(result);
    return 0;
  }
  release(result);
  return 1;
}

int main(void) {
  HMODULE module = GetModuleHandleA("Corvane.dll");
  /* Through void (*)(void), the generic function pointer, as FARPROC's type
   * differs between the widths. */
  PFN_DETECTFILEUSED byName =
      (PFN_DETECTFILEUSED)(void (*)(void))GetProcAddress(module, "DetectFileUsed");
  PFN_FREEALLOCBUFF freeByName =
      (PFN_FREEALLOCBUFF)(void (*)(void))GetProcAddress(module, "FreeAllocBuff");
  PFN_DETECTFILEUSED byOrdinal =
      (PFN_DETECTFILEUSED)(void (*)(void))GetProcAddress(module, MAKEINTRESOURCEA(1));
  PFN_FREEALLOCBUFF freeByOrdinal =
      (PFN_FREEALLOCBUFF)(void (*)(void))GetProcAddress(module, MAKEINTRESOURCEA(2));
  int ok = 0;
  if (byName != byOrdinal || freeByName != freeByOrdinal || byName == NULL) {
    printf("lookups differ\n");
    return 1;
  }
  ok += RunOnce(DetectFileUsed, FreeAllocBuff, "import library");
  ok += RunOnce(byName, freeByName, "by name");
  ok += RunOnce(byOrdinal, freeByOrdinal, "by ordinal");
  ok += RunVersionOneHost(module);
  printf("c host: %d calls ok\n", ok);
  return ok == 4 ? 0 : 1;
}
