// REMOTE: closing another machine's open of a file in the scope, through
// this machine's server (NetFileEnum, NetFileClose). The opens themselves
// come from the survey (CORVANE_RESULT.pRemoteOpens).
#ifndef CORVANE_RELEASE_REMOTE_OPENS_H_
#define CORVANE_RELEASE_REMOTE_OPENS_H_

#include <windows.h>

namespace corvane {
namespace release {

// Closes the open whose server id is `id`, after listing again the opens of
// `client` (\\name, as the survey names it) under `base` (the scope's local
// path, as the survey asked: NetFileEnum level 3, `base` as the base path and
// `client` as the user name): only when that id still names `serverPath`
// opened as `user` (both compared without regard to case), so that an id the
// server gave to another open meanwhile is left alone. Returns 0 once
// NetFileClose succeeded; ERROR_NOT_FOUND when the id no longer names that
// open (nothing closed); ERROR_NOT_ENOUGH_MEMORY; else the error of
// NetFileEnum or NetFileClose.
DWORD CloseRemoteOpen(const wchar_t* base, const wchar_t* client, DWORD id,
                      const wchar_t* serverPath, const wchar_t* user);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_REMOTE_OPENS_H_
