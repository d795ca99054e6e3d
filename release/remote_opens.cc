/*
 * Pages through the server's open files until a row carries the wanted id, compares that row's
 * path and user with the expected ones, and only then closes the open.
 */
#include "release/remote_opens.h"

#include <lm.h>

#include <cwchar>

#include "base/wide_text.h"

namespace corvane {
namespace release {
namespace {

bool SameText(const wchar_t* a, const wchar_t* b) {
  return CompareOrdinalNoCase(a, wcslen(a), b, wcslen(b)) == 0;
}

struct NetBuffer {
  BYTE* data = nullptr;
  ~NetBuffer() {
    if (data != nullptr) NetApiBufferFree(data);
  }
};

}  // namespace

DWORD CloseRemoteOpen(const wchar_t* base, const wchar_t* client, DWORD id,
                      const wchar_t* serverPath, const wchar_t* user) {
  DWORD_PTR resume = 0;
  for (;;) {
    // Declared inside the loop so that each page the API allocated is freed before the next call
    // and on every return.
    NetBuffer buffer;
    DWORD read = 0, total = 0;
    // An empty client becomes null, which lists the opens of all users; `resume` carries the
    // position from page to page.
    const NET_API_STATUS status =
        NetFileEnum(nullptr, const_cast<LPWSTR>(base),
                    client[0] != L'\0' ? const_cast<LPWSTR>(client) : nullptr, 3, &buffer.data,
                    MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) return status;
    const auto* rows = reinterpret_cast<const FILE_INFO_3*>(buffer.data);
    for (DWORD i = 0; rows != nullptr && i < read; ++i) {
      if (rows[i].fi3_id != id) continue;
      const wchar_t* path = rows[i].fi3_pathname != nullptr ? rows[i].fi3_pathname : L"";
      const wchar_t* opener = rows[i].fi3_username != nullptr ? rows[i].fi3_username : L"";
      if (!SameText(path, serverPath) || !SameText(opener, user)) {
        return ERROR_NOT_FOUND;  // the id names another open now
      }
      return NetFileClose(nullptr, id);
    }
    // A page without rows ends the search even under ERROR_MORE_DATA, so the loop can't spin
    // without progress.
    if (status != ERROR_MORE_DATA || read == 0) return ERROR_NOT_FOUND;
  }
}

}  // namespace release
}  // namespace corvane
