#include "release/remote_opens.h"

#include <lm.h>

#include <cwchar>

namespace corvane {
namespace release {
namespace {

constexpr DWORD kRpcServerUnavailable = 1722;

bool Under(const wchar_t* path, const wchar_t* scope) {
  const std::size_t n = wcslen(scope);
  const std::size_t length = wcslen(path);
  if (length < n || CompareOrdinalNoCase(path, n, scope, n) != 0) return false;
  return length == n || path[n] == L'\\' || (n > 0 && scope[n - 1] == L'\\');
}

}  // namespace

DWORD RemoteOpens::Read(const wchar_t* local) {
  DWORD_PTR resume = 0;
  for (;;) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    const NET_API_STATUS status =
        NetFileEnum(nullptr, const_cast<LPWSTR>(local), nullptr, 3, &buffer, MAX_PREFERRED_LENGTH,
                    &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      if (buffer != nullptr) NetApiBufferFree(buffer);
      if (status == NERR_ServerNotStarted || status == kRpcServerUnavailable) return 0;
      return status;
    }
    const auto* rows = reinterpret_cast<const FILE_INFO_3*>(buffer);
    DWORD error = 0;
    for (DWORD i = 0; buffer != nullptr && i < read && error == 0; ++i) {
      const wchar_t* path = rows[i].fi3_pathname != nullptr ? rows[i].fi3_pathname : L"";
      const wchar_t* user = rows[i].fi3_username != nullptr ? rows[i].fi3_username : L"";
      if (!Under(path, local)) continue;
      if (!paths_.Append(path) || !users_.Append(user) ||
          !opens_.Append({rows[i].fi3_id, paths_.size() - 1})) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    if (buffer != nullptr) NetApiBufferFree(buffer);
    if (error != 0) return error;
    if (status != ERROR_MORE_DATA) return 0;
  }
}

DWORD CloseRemoteOpen(const wchar_t* local, const RemoteOpens& seen, std::size_t i) {
  RemoteOpens now;
  const DWORD error = now.Read(local);
  if (error != 0) return error;
  for (std::size_t j = 0; j < now.size(); ++j) {
    if (now.at(j).id != seen.at(i).id) continue;
    const WideString& path = now.path(j);
    const WideString& user = now.user(j);
    if (CompareOrdinalNoCase(path.c_str(), path.size(), seen.path(i).c_str(),
                             seen.path(i).size()) != 0 ||
        CompareOrdinalNoCase(user.c_str(), user.size(), seen.user(i).c_str(),
                             seen.user(i).size()) != 0) {
      return ERROR_NOT_FOUND;  // the id names another open now
    }
    return NetFileClose(nullptr, seen.at(i).id);
  }
  return ERROR_NOT_FOUND;
}

}  // namespace release
}  // namespace corvane
