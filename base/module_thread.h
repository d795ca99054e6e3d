// Threads that keep this module loaded while they run.
//
// A thread of the library may outlive the call that started it (a worker
// given up at a time-out or kept idle for the next run, a folder walk that
// hangs in the shell). It holds a
// reference to the module that contains its routine, taken before the thread
// starts, and leaves through FreeLibraryAndExitThread with it, so that a host
// that frees the DLL meanwhile never unmaps code that still runs.
#ifndef CORVANE_BASE_MODULE_THREAD_H_
#define CORVANE_BASE_MODULE_THREAD_H_

#include <windows.h>

#include "base/unique_resource.h"

namespace corvane {

// The HRESULT for an object the system could not make (a thread, an event):
// E_OUTOFMEMORY when it lacked the memory (ERROR_NOT_ENOUGH_MEMORY,
// ERROR_OUTOFMEMORY, or no error code at all), as a run reports every other
// exhaustion; else HRESULT_FROM_WIN32(error).
HRESULT FromCreationError(DWORD error);

// Takes a reference to the module that contains `routine`
// (GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS), writes it
// to `*module` (which the thread reads through `parameter`) and starts
// `routine(parameter)` on a new thread, whose handle goes to `*thread` (and
// its id to `*threadId`, when that is not null). The
// routine must end with FreeLibraryAndExitThread(*module, ...). A
// `stackReserve` of 0 takes the image's default; any other reserves that
// many bytes (STACK_SIZE_PARAM_IS_A_RESERVATION).
// On failure no thread runs, the reference is given back, `*module` is null
// and `*thread` empty, and the result is FromCreationError of the system's
// error, which GetLastError then holds.
HRESULT StartModuleThread(LPTHREAD_START_ROUTINE routine, void* parameter, SIZE_T stackReserve,
                          HMODULE* module, UniqueHandle* thread, DWORD* threadId = nullptr);

}  // namespace corvane

#endif  // CORVANE_BASE_MODULE_THREAD_H_
