#include "bench/corvane_dll.h"

namespace corvane_bench {

size_t FilesOf(const USED_PROCESS& head, DWORD pid) {
  if (head.dwProcessId == 0) return 0;
  for (const USED_PROCESS* p = &head; p != nullptr; p = p->pNext) {
    if (p->dwProcessId != pid) continue;
    size_t n = 0;
    for (const PATH_NODE* f = p->pFileList; f != nullptr; f = f->pNext) ++n;
    return n;
  }
  return 0;
}

}  // namespace corvane_bench
