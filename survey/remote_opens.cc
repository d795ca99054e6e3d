#include "survey/remote_opens.h"

#include <lm.h>

#include <cwchar>

#include "base/wide_text.h"

namespace corvane {
namespace survey {
namespace {

struct NetBuffer {
  BYTE* data = nullptr;
  ~NetBuffer() {
    if (data != nullptr) NetApiBufferFree(data);
  }
};

bool Denied(NET_API_STATUS status) { return status == ERROR_ACCESS_DENIED; }

// The client as NetFileEnum's user name takes it: \\name.
bool ClientName(const wchar_t* name, WideString* client) {
  client->Clear();
  if (name == nullptr || name[0] == L'\0') return true;
  if (!(name[0] == L'\\' && name[1] == L'\\') && !client->Append(L"\\\\", 2)) return false;
  return client->Append(name);
}

}  // namespace

HRESULT ListRemoteOpens(const Scope& scope, const VolumeMap& volumes, ResultBuilder* results) {
  // This machine's server shares only its own volumes.
  if (scope.isNetwork) return S_OK;
  const wchar_t root[] = {scope.target.c_str()[0], L':', L'\\', L'\0'};
  const bool fixed = GetDriveTypeW(root) == DRIVE_FIXED;
  bool denied = false;
  Array<WideString> clients;
  DWORD resume = 0;
  for (;;) {
    NetBuffer sessions;
    DWORD read = 0, total = 0;
    const NET_API_STATUS status = NetSessionEnum(nullptr, nullptr, nullptr, 10, &sessions.data,
                                                 MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      denied = Denied(status);
      break;
    }
    const auto* list = reinterpret_cast<const SESSION_INFO_10*>(sessions.data);
    for (DWORD i = 0; i < read && list != nullptr; ++i) {
      WideString client;
      if (!ClientName(list[i].sesi10_cname, &client)) return E_OUTOFMEMORY;
      if (client.empty()) continue;
      bool known = false;
      for (std::size_t c = 0; c < clients.size() && !known; ++c) {
        known = CompareOrdinalNoCase(clients[c].c_str(), clients[c].size(), client.c_str(),
                                     client.size()) == 0;
      }
      if (!known && !AppendText(&clients, client.c_str(), client.size())) return E_OUTOFMEMORY;
    }
    if (status == NERR_Success || read == 0) break;
  }
  // The base path is the scope's own, on its volume (subst letters
  // resolved); the server compares it as a prefix of each open's path.
  WideString base;
  if (!base.Assign(scope.target.c_str(), scope.target.size())) return E_OUTOFMEMORY;
  if (base.size() == 2 && !base.Append(L"\\", 1)) return E_OUTOFMEMORY;
  for (std::size_t c = 0; c < clients.size() && !denied; ++c) {
    DWORD_PTR fileResume = 0;
    for (;;) {
      NetBuffer files;
      DWORD read = 0, total = 0;
      const NET_API_STATUS status = NetFileEnum(
          nullptr, const_cast<LPWSTR>(base.c_str()), const_cast<LPWSTR>(clients[c].c_str()), 3,
          &files.data, MAX_PREFERRED_LENGTH, &read, &total, &fileResume);
      if (status != NERR_Success && status != ERROR_MORE_DATA) {
        denied = Denied(status);
        break;
      }
      const auto* list = reinterpret_cast<const FILE_INFO_3*>(files.data);
      for (DWORD i = 0; i < read && list != nullptr; ++i) {
        const FILE_INFO_3& open = list[i];
        if (open.fi3_pathname == nullptr) continue;
        WideString placed;
        const Placement placement =
            volumes.Place(open.fi3_pathname, wcslen(open.fi3_pathname), &placed);
        if (placement == Placement::kNoMemory) return E_OUTOFMEMORY;
        if (placement != Placement::kInScope) continue;
        const wchar_t* user = open.fi3_username != nullptr ? open.fi3_username : L"";
        if (!results->AddRemoteOpen(placed.c_str(), placed.size(), user, clients[c].c_str(),
                                    open.fi3_id, open.fi3_permissions, open.fi3_num_locks)) {
          return E_OUTOFMEMORY;
        }
      }
      if (status == NERR_Success || read == 0) break;
    }
  }
  if (clients.failed()) return E_OUTOFMEMORY;
  if (denied && fixed) results->counts().incomplete |= CORVANE_INCOMPLETE_REMOTE;
  return S_OK;
}

}  // namespace survey
}  // namespace corvane
