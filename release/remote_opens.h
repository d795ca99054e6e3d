// REMOTE: other machines' opens of files in the scope, through this
// machine's server (NetFileEnum, NetFileClose).
#ifndef CORVANE_RELEASE_REMOTE_OPENS_H_
#define CORVANE_RELEASE_REMOTE_OPENS_H_

#include <windows.h>

#include "base/wide_text.h"
#include "release/pod_array.h"

namespace corvane {
namespace release {

struct RemoteOpen {
  DWORD id;           // the server's id of the open
  std::size_t index;  // of its path and user in the lists
};

class RemoteOpens {
 public:
  RemoteOpens() = default;
  RemoteOpens(const RemoteOpens&) = delete;
  RemoteOpens& operator=(const RemoteOpens&) = delete;

  // Reads the opens whose local path is `local` (the scope's path on this
  // machine, drive-letter form, no trailing backslash but for a root) or
  // lies below it (NetFileEnum level 3, `local` as the base path, which the
  // server matches as a text prefix). Returns 0; the error of NetFileEnum
  // (ERROR_ACCESS_DENIED without the rights); or ERROR_NOT_ENOUGH_MEMORY.
  // No server running (NERR_ServerNotStarted, RPC_S_SERVER_UNAVAILABLE) is
  // no error: there are no remote opens.
  DWORD Read(const wchar_t* local);

  std::size_t size() const { return opens_.size(); }
  const RemoteOpen& at(std::size_t i) const { return opens_[i]; }
  const WideString& path(std::size_t i) const { return paths_.at(opens_[i].index); }
  const WideString& user(std::size_t i) const { return users_.at(opens_[i].index); }

 private:
  PodArray<RemoteOpen> opens_;
  TextList paths_;
  TextList users_;
};

// Closes open `i` of `seen` after reading the opens again (under `local`):
// only when the same id still names the same path and user. 0; ERROR_NOT_FOUND
// when it no longer does (nothing closed); else the error of NetFileEnum or
// NetFileClose.
DWORD CloseRemoteOpen(const wchar_t* local, const RemoteOpens& seen, std::size_t i);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_REMOTE_OPENS_H_
