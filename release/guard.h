// The processes that freeing never acts on, and why: they protect the
// machine from its host, whatever the platform itself would allow.
#ifndef CORVANE_RELEASE_GUARD_H_
#define CORVANE_RELEASE_GUARD_H_

#include <windows.h>

#include "release/pod_array.h"

namespace corvane {
namespace release {

class Guard {
 public:
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Learns the calling process, its ancestors (parent by parent from a
  // process snapshot, as long as each parent started before its child: an
  // older id is a reused one), its console host (a conhost.exe whose parent
  // is one of those), the shell (the processes of GetShellWindow and of the
  // taskbar window) and the caller's user and session. False when memory
  // ran out.
  bool Learn();

  // The CORVANE_REFUSED_* reason that forbids every step but FOLDERS on
  // process `pid` (`process` opened with PROCESS_QUERY_LIMITED_INFORMATION,
  // may be null when it could not be opened), whose image base name is
  // `imageName`; 0 when none does. `otherUsers`: the host allows
  // processes of other users and sessions.
  DWORD Refusal(DWORD pid, HANDLE process, const wchar_t* imageName, bool otherUsers) const;

  bool IsShell(DWORD pid) const;

 private:
  bool IsSelf(DWORD pid) const;

  PodArray<DWORD> self_;  // this process, its ancestors and its console host
  PodArray<DWORD> shell_;
  BYTE user_[SECURITY_MAX_SID_SIZE] = {};
  bool userKnown_ = false;
  DWORD session_ = 0;
};

// Whether `process` is marked critical (IsProcessCritical where the system
// has it, Windows 8.1 on; else ProcessBreakOnTermination). True when it
// cannot be read, but for a system that knows no such mark at all (the
// information class unknown or not implemented).
bool MaybeCritical(DWORD pid, HANDLE process);

// Whether `process` runs as the user whose SID is `user`. False when its
// token cannot be read.
bool SameUser(HANDLE process, const void* user);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_GUARD_H_
