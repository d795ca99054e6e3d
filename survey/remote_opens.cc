#include "survey/remote_opens.h"

#include <lm.h>

#include <cwchar>

#include "base/wide_text.h"
#include "survey/disk_table.h"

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

// Whether a share of this machine may hold files at or below `base` (a
// drive's root or a folder): NetShareCheck, which needs no privilege, asked for the
// scope, each folder above it and the drive. Its documentation names only
// a device, so each of them is asked: whether the server compares the
// share's path whole or by its beginning, a share at or above the scope
// answers. An answer other than "not shared" cannot rule a share out.
bool MayBeShared(const WideString& base) {
  WideString ask;
  if (!ask.Assign(base.c_str(), base.size())) return true;
  for (;;) {
    DWORD type = 0;
    const NET_API_STATUS status = NetShareCheck(nullptr, const_cast<LPWSTR>(ask.c_str()), &type);
    if (status == NERR_ServerNotStarted) return false;
    if (status != NERR_DeviceNotShared) return true;
    if (ask.size() <= 2) return false;
    // X:\dir\sub -> X:\dir -> X:\ -> X:
    std::size_t length = ask.size() - 1;
    while (length > 2 && ask.c_str()[length] != L'\\') --length;
    if (length == 2 && ask.size() > 3) length = 3;
    WideString up;
    if (!up.Assign(ask.c_str(), length)) return true;
    ask = static_cast<WideString&&>(up);
  }
}

// The clients that hold sessions with this machine's server. False when
// memory ran out; `*denied` when the server refused the list.
bool ListClients(Array<WideString>* clients, bool* denied) {
  DWORD resume = 0;
  for (;;) {
    NetBuffer sessions;
    DWORD read = 0, total = 0;
    const NET_API_STATUS status = NetSessionEnum(nullptr, nullptr, nullptr, 10, &sessions.data,
                                                 MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      *denied = Denied(status);
      return true;
    }
    const auto* list = reinterpret_cast<const SESSION_INFO_10*>(sessions.data);
    for (DWORD i = 0; i < read && list != nullptr; ++i) {
      WideString client;
      if (!ClientName(list[i].sesi10_cname, &client)) return false;
      if (client.empty()) continue;
      bool known = false;
      for (std::size_t c = 0; c < clients->size() && !known; ++c) {
        known = CompareOrdinalNoCase((*clients)[c].c_str(), (*clients)[c].size(), client.c_str(),
                                     client.size()) == 0;
      }
      if (!known && !AppendText(clients, client.c_str(), client.size())) return false;
    }
    if (status == NERR_Success || read == 0) return true;
  }
}

// One client's opens below `base`, filed when `volumes` places them in the
// scope. False when memory ran out.
bool ListClientOpens(const WideString& base, const WideString& client, const VolumeMap& volumes,
                     ResultBuilder* results, bool* denied) {
  DWORD_PTR resume = 0;
  for (;;) {
    NetBuffer files;
    DWORD read = 0, total = 0;
    const NET_API_STATUS status =
        NetFileEnum(nullptr, const_cast<LPWSTR>(base.c_str()), const_cast<LPWSTR>(client.c_str()),
                    3, &files.data, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      *denied = Denied(status);
      return true;
    }
    const auto* list = reinterpret_cast<const FILE_INFO_3*>(files.data);
    for (DWORD i = 0; i < read && list != nullptr; ++i) {
      const FILE_INFO_3& open = list[i];
      if (open.fi3_pathname == nullptr) continue;
      WideString placed;
      const Placement placement =
          volumes.Place(open.fi3_pathname, wcslen(open.fi3_pathname), &placed);
      if (placement == Placement::kNoMemory) return false;
      if (placement != Placement::kInScope) continue;
      const wchar_t* user = open.fi3_username != nullptr ? open.fi3_username : L"";
      if (!results->AddRemoteOpen(placed.c_str(), placed.size(), user, client.c_str(), open.fi3_id,
                                  open.fi3_permissions, open.fi3_num_locks)) {
        return false;
      }
    }
    if (status == NERR_Success || read == 0) return true;
  }
}

}  // namespace

HRESULT ListRemoteOpens(const Scope& scope, const DiskTable& disks, const VolumeMap& volumes,
                        ResultBuilder* results) {
  // This machine's server shares only its own volumes.
  if (scope.isNetwork) return S_OK;
  // The base paths: the scope's own, on its volume (subst letters
  // resolved), which the server compares as a prefix of each open's path;
  // for whole disks the root of each of their volumes that has a letter.
  Array<WideString> bases;
  if (disks.volumes.empty()) {
    WideString* base = bases.Append();
    if (base == nullptr || !base->Assign(scope.target.c_str(), scope.target.size()) ||
        (base->size() == 2 && !base->Append(L"\\", 1))) {
      return E_OUTOFMEMORY;
    }
  }
  for (const DiskTable::Volume& volume : disks.volumes) {
    for (const WideString& path : volume.paths) {
      if (path.size() != 3) continue;
      if (!AppendText(&bases, path.c_str(), path.size())) return E_OUTOFMEMORY;
      break;
    }
  }
  bool denied = false;
  Array<WideString> clients;
  if (!ListClients(&clients, &denied)) return E_OUTOFMEMORY;
  for (std::size_t b = 0; b < bases.size() && !denied; ++b) {
    for (std::size_t c = 0; c < clients.size() && !denied; ++c) {
      if (!ListClientOpens(bases[b], clients[c], volumes, results, &denied)) return E_OUTOFMEMORY;
    }
  }
  if (clients.failed() || bases.failed()) return E_OUTOFMEMORY;
  if (!denied) return S_OK;
  // Not an administrator: while the server runs, every fixed drive's root
  // is an administrative share; elsewhere only a share of the drive.
  for (const WideString& base : bases) {
    const wchar_t root[] = {base.c_str()[0], L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_FIXED || MayBeShared(base)) {
      results->counts().incomplete |= CORVANE_INCOMPLETE_REMOTE;
      break;
    }
  }
  return S_OK;
}

}  // namespace survey
}  // namespace corvane
