/* Calls both classic exports through the imported target's import library. */
#include <stdio.h>
#include <string.h>

#include <corvane.h>

int main(void) {
  USED_PROCESS processes;
  PATH_NODE folders;
  memset(&processes, 0x5A, sizeof processes);
  memset(&folders, 0x5A, sizeof folders);
  if (!DetectFileUsed("", &processes, &folders) || processes.pNext != NULL ||
      folders.pNext != NULL || !FreeAllocBuff(&processes, &folders)) {
    printf("consumer: failed\n");
    return 1;
  }
  printf("consumer: ok\n");
  return 0;
}
