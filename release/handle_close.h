// Closing a holder's handles from outside: the riskiest step of freeing.
#ifndef CORVANE_RELEASE_HANDLE_CLOSE_H_
#define CORVANE_RELEASE_HANDLE_CLOSE_H_

#include <windows.h>

#include <cstddef>

namespace corvane {
namespace release {

// One handle of a holder as a survey saw it, with the survey's duplicate of
// it kept (`seen`, no access rights) to tell the same object from another
// that has taken the value since.
struct SeenHandle {
  ULONG_PTR value;
  HANDLE seen;
  DWORD error;  // out: 0 when it was closed, else the Win32 error of why not
};

// Closes `handles` (`count` of them) inside `holder` (opened with
// PROCESS_DUP_HANDLE; process `pid`):
//  1. suspends every thread of the holder (a thread snapshot, again until
//     no new thread shows), so that none opens or closes a handle meanwhile;
//  2. duplicates each value without closing and checks that it names the
//     object the survey saw (CompareObjectHandles where the system has it,
//     Windows 10 on; else volume serial and file id): a value that names
//     another object now gets ERROR_INVALID_HANDLE and is left alone;
//  3. closes it with DuplicateHandle(DUPLICATE_CLOSE_SOURCE) into this
//     process, which closes the source whatever it returns, and closes the
//     copy; a value that still names the object afterwards (protected from
//     close) gets ERROR_ACCESS_DENIED;
//  4. resumes the threads it suspended.
// A thread that cannot be suspended fails the whole list with its error
// (nothing is closed). Returns the number of handles closed.
std::size_t CloseHolderHandles(DWORD pid, HANDLE holder, SeenHandle* handles, std::size_t count);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_HANDLE_CLOSE_H_
