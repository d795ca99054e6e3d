// Who a process is, in UTF-16 at any length: the wide siblings of
// image_name.h for the survey. Nothing here writes a debugger line.
#ifndef CORVANE_PROCESS_PROCESS_IDENTITY_H_
#define CORVANE_PROCESS_PROCESS_IDENTITY_H_

#include <windows.h>

#include "base/wide_text.h"

namespace corvane {

// The full image path of `process` (opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION), in drive-letter form
// (QueryFullProcessImageNameW, grown to any length). False, with `*path`
// empty, when it cannot be read or memory ran out.
bool QueryProcessImagePathW(HANDLE process, WideString* path);

// The text after the last backslash of `path` (the whole of it when it has
// none).
const wchar_t* ImageBaseNameW(const wchar_t* path);

// The image path of process `processId`, opened and closed here with
// PROCESS_QUERY_LIMITED_INFORMATION; for processes the survey could not open
// for more. False when even that fails.
bool QueryProcessImagePathById(DWORD processId, WideString* path);

// The session of process `processId` (ProcessIdToSessionId); 0 when unknown.
DWORD QueryProcessSession(DWORD processId);

// Whether the Flags of PROCESS_EXTENDED_BASIC_INFORMATION mark a process that
// no program can examine: a protected process (IsProtectedProcess, 0x1) or a
// secure one (IsSecureProcess, 0x80). IsWow64Process (0x2) and the other bits
// do not.
bool IsUnexaminableFromFlags(ULONG flags);

// Whether process `processId` is a protected or secure process (one that no
// program can examine; IsUnexaminableFromFlags), asked through a
// PROCESS_QUERY_LIMITED_INFORMATION handle. False when unknown.
bool IsProtectedProcess(DWORD processId);
// The same through a handle the caller holds (PROCESS_QUERY_LIMITED_INFORMATION).
bool IsProtectedProcess(HANDLE process);

}  // namespace corvane

#endif  // CORVANE_PROCESS_PROCESS_IDENTITY_H_
