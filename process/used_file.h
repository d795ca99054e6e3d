// Filing found files under per-process records.
#ifndef CORVANE_PROCESS_USED_FILE_H_
#define CORVANE_PROCESS_USED_FILE_H_

#include "include/corvane.h"

namespace corvane {

// Files `filePath` under the record of `processId` in the list at
// `processHead`: the record is found by id, or created at the end of the list
// (the empty head is taken first) with the image base name of the process;
// the path is appended to its file list unless the list holds it already
// under the case-insensitive ANSI comparison. Records and nodes come from
// AllocRecord and are linked only once obtained. Returns 1 when the path is
// filed or was listed already; 0 when a record or node could not be
// allocated, with the lists well formed: a failed record leaves the process
// list as it was, a failed first node leaves the new record with its id and
// name and an empty file list.
BOOL AppendUsedFile(DWORD processId, USED_PROCESS* processHead, const char* filePath);

}  // namespace corvane

#endif  // CORVANE_PROCESS_USED_FILE_H_
