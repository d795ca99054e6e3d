// Filing found files under per-process records.
#ifndef CORVANE_PROCESS_USED_FILE_H_
#define CORVANE_PROCESS_USED_FILE_H_

#include "detect/corvane.h"

namespace corvane {

// Files `filePath` under the record of `processId` in the list at
// `processHead`: the record is found by id, or created at the end of the list
// (the empty head is taken first) with the image base name of the process;
// the path is appended to its file list unless the list holds it already
// under the case-insensitive ANSI comparison. Records and nodes come from
// AllocRecord and are linked only once obtained, so the lists stay well
// formed when AllocRecord throws std::bad_alloc, which passes to the caller.
// Returns 1.
BOOL AppendUsedFile(DWORD processId, USED_PROCESS* processHead, const char* filePath);

}  // namespace corvane

#endif  // CORVANE_PROCESS_USED_FILE_H_
