/* The example that opens include/corvane.h. The header quotes the lines
 * between the two marker comments exactly (header_example_quoted checks
 * it); the build compiles them in every language mode of the header check,
 * and example_test runs them. */
/* quoted from here */
#include <stdio.h>
#include <corvane.h>

// Prints what uses `scope` (L"D:\\photos"). Returns 0 when nothing does,
// 1 when something does, 3 when nothing was seen but the survey could not
// see everything (which is not free), 2 when it failed.
int PrintUsers(LPCWSTR scope) {
  CORVANE_OPTIONS options;
  CORVANE_RESULT* result = NULL;
  ULONG i, j;
  int status;
  HRESULT hr;

  ZeroMemory(&options, sizeof options);  // all zero: the defaults
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  hr = DetectFileUsedExW(scope, &options, &result);
  if (FAILED(hr)) return 2;  // result is NULL: nothing to free
  // Every field read here is in version 1; read a field that a later
  // version adds only where CORVANE_HAS_FIELD(result, field) holds.

  for (i = 0; i < result->cProcesses; ++i) {
    const CORVANE_PROCESS* process = &result->pProcesses[i];
    for (j = 0; j < process->cUses; ++j) {
      printf("%lu %ls %ls\n", process->dwProcessId, process->pszImageName,
             process->pUses[j].pszPath);
    }
  }
  for (i = 0; i < result->cFolders; ++i) {
    printf("folder window %ls\n", result->ppszFolders[i]);
  }
  if (result->cProcesses != 0 || result->cFolders != 0) {
    status = 1;
  } else if (result->cUnseen == 0 && result->cNotDuplicated == 0 &&
             result->cTimedOut == 0 && result->cUnresolved == 0 &&
             result->cModulesUnread == 0) {
    status = 0;  // free
  } else {
    status = 3;  // nothing seen
  }
  FreeDetectResult(result);
  return status;
}
/* to here */
