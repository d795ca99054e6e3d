// What a process's handle tells of it: elevated, WoW64, critical, and the
// account it runs as.
#ifndef CORVANE_SURVEY_PROCESS_FLAGS_H_
#define CORVANE_SURVEY_PROCESS_FLAGS_H_

#include <windows.h>

#include "survey/process_details.h"

namespace corvane {
namespace survey {

// Sets in `*detail` the CORVANE_PROCESS_ELEVATED, _WOW64 and _CRITICAL bits
// that can be read through `process` (PROCESS_QUERY_LIMITED_INFORMATION at
// least), each with its bit in flagsKnown, and the user name from its token
// (the caller asks the terminal services for the processes whose token
// cannot be opened):
// - elevated: TokenElevation of the process token (often unreadable for
//   another account's process: then unknown);
// - WoW64: IsWow64Process;
// - critical: IsProcessCritical where the system has it (Windows 8.1 on,
//   looked up at run time), else NtQueryInformationProcess
//   (ProcessBreakOnTermination).
// False only when memory ran out.
bool ReadProcessFlags(HANDLE process, ProcessDetail* detail);

// DOMAIN\user of `sid` (LookupAccountSidW); false with `*name` empty when
// unknown, and then `*outOfMemory` tells whether memory ran out.
bool AccountName(PSID sid, WideString* name, bool* outOfMemory);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_PROCESS_FLAGS_H_
