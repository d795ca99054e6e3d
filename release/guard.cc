/*
 * Works out which processes must be left alone and gives the reason as a code. Learn has to run
 * first: it fills the lists of ids, the user SID and the session that Refusal later compares a
 * candidate with. The small helpers read one fact each from Windows, and SameUser and
 * MaybeCritical turn such facts into answers. A candidate whose user or critical mark cannot be
 * read is treated as one to refuse. Refusal stops at the first reason it finds, so the order of
 * its tests decides which code the host sees.
 */
#include "release/guard.h"

#include <tlhelp32.h>

#include "base/nt_status.h"
#include "base/unique_resource.h"
#include "base/wide_text.h"
#include "include/corvane.h"
#include "process/process_identity.h"
#include "release/process_key.h"

namespace corvane {
namespace release {
namespace {

// Processes whose end stops or destabilises the machine, by image name.
const wchar_t* const kCriticalNames[] = {L"System",      L"csrss.exe",    L"smss.exe",
                                         L"wininit.exe", L"services.exe", L"lsass.exe"};

bool NameIs(const wchar_t* name, const wchar_t* expected) {
  return CompareOrdinalNoCase(name, wcslen(name), expected, wcslen(expected)) == 0;
}

bool Contains(const PodArray<DWORD>& list, DWORD pid) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == pid) return true;
  }
  return false;
}

// False covers both a process that cannot be opened and a time that cannot be read. In the first
// case `start` is not written, so callers zero it beforehand.
bool StartOf(DWORD pid, FILETIME* start) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return process && ProcessStartTime(process.get(), start);
}

bool Earlier(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) < 0; }

bool TokenUser(HANDLE process, BYTE* sid, DWORD size) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD length = 0;
  // The leading :: picks the Windows information class; the bare name would mean this function.
  if (!GetTokenInformation(token.get(), ::TokenUser, buffer, sizeof buffer, &length)) return false;
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  return CopySid(size, sid, user) != FALSE;
}

}  // namespace

bool SameUser(HANDLE process, const void* user) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  return TokenUser(process, sid, sizeof sid) &&
         EqualSid(reinterpret_cast<PSID>(sid), const_cast<PSID>(user)) != FALSE;
}

bool MaybeCritical(DWORD pid, HANDLE process) {
  using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kProcessBreakOnTermination = 29;
  // A process that could not be opened gives a null handle and counts as critical.
  if (process == nullptr) return true;
  const auto isCritical = reinterpret_cast<IsProcessCriticalFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical")));
  if (isCritical != nullptr) {
    BOOL critical = TRUE;
    // A failed call counts as critical too, so just a clear "no" from the system gives false.
    return !isCritical(process, &critical) || critical != FALSE;
  }
  // Windows 7: the information class wants more than a limited handle.
  const auto query = reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  UniqueHandle full(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (query == nullptr || !full) return true;
  ULONG critical = 1;
  const LONG status =
      query(full.get(), kProcessBreakOnTermination, &critical, sizeof critical, nullptr);
  // A system that knows no such class marks no process critical (Wine 8).
  if (status == kStatusInvalidInfoClass || status == kStatusNotImplemented) return false;
  return status < 0 || critical != 0;
}

bool Guard::Learn() {
  const DWORD self = GetCurrentProcessId();
  if (!self_.Append(self)) return false;
  session_ = QueryProcessSession(self);
  userKnown_ = TokenUser(GetCurrentProcess(), user_, sizeof user_);

  // Without a snapshot the ancestors and the console host stay unknown, but Learn goes on: its
  // false result stands for lack of memory alone.
  UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot) {
    struct Row {
      DWORD pid;
      DWORD parent;
      bool conhost;
    };
    PodArray<Row> rows;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (!rows.Append({entry.th32ProcessID, entry.th32ParentProcessID,
                        NameIs(entry.szExeFile, L"conhost.exe")})) {
        return false;
      }
    }
    // Parent by parent, while each one is older than its child.
    DWORD child = self;
    // If this process's own start time cannot be read it stays zero. No readable parent is earlier
    // than zero, so the walk then stops at the first one.
    FILETIME childStart = {};
    StartOf(self, &childStart);
    for (int depth = 0; depth < 64; ++depth) {
      DWORD parent = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].pid == child) parent = rows[i].parent;
      }
      // Zero means that the child has no row or no parent. The second test ends a loop of parent
      // ids, which reused ids can form.
      if (parent == 0 || Contains(self_, parent)) break;
      FILETIME parentStart = {};
      // A parent that cannot be opened is refused all the same.
      const bool known = StartOf(parent, &parentStart);
      // A child started at 10:05 whose parent id now belongs to a process started at 10:20 has
      // lost its real parent, so the walk ends without adding that process.
      if (known && !Earlier(parentStart, childStart)) break;
      if (!self_.Append(parent)) return false;
      // With no start time for this parent, the next link up could not be checked.
      if (!known) break;
      child = parent;
      childStart = parentStart;
    }
    // The length is fixed before console hosts are appended to the same array, so they are matched
    // against this process and its ancestors and not against each other.
    const std::size_t lineage = self_.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].conhost) continue;
      for (std::size_t j = 0; j < lineage; ++j) {
        if (rows[i].parent == self_[j] && !self_.Append(rows[i].pid)) return false;
      }
    }
  }

  // Both windows often belong to the same process, so an id already in the list is not added
  // twice. Either window may be null when no shell is running.
  const HWND shellWindows[] = {GetShellWindow(), FindWindowW(L"Shell_TrayWnd", nullptr)};
  for (HWND window : shellWindows) {
    DWORD pid = 0;
    if (window != nullptr && GetWindowThreadProcessId(window, &pid) != 0 && pid != 0 &&
        !Contains(shell_, pid) && !shell_.Append(pid)) {
      return false;
    }
  }
  return true;
}

bool Guard::IsSelf(DWORD pid) const { return Contains(self_, pid); }

bool Guard::IsShell(DWORD pid) const { return Contains(shell_, pid); }

// The tests by id and by name come first because they need no handle and so also work when
// `process` is null.
DWORD Guard::Refusal(DWORD pid, HANDLE process, const wchar_t* imageName, bool otherUsers) const {
  if (IsSelf(pid)) return CORVANE_REFUSED_SELF;
  if (pid <= 4) return CORVANE_REFUSED_CRITICAL;
  for (const wchar_t* name : kCriticalNames) {
    if (NameIs(imageName, name)) return CORVANE_REFUSED_CRITICAL;
  }
  if (IsProtectedProcess(pid)) return CORVANE_REFUSED_PROTECTED;
  if (IsShell(pid)) return CORVANE_REFUSED_SHELL;
  // `otherUsers` lifts the session and user tests only; the critical test below still applies.
  if (!otherUsers) {
    if (QueryProcessSession(pid) != session_) return CORVANE_REFUSED_OTHER_USER;
    if (!userKnown_ || process == nullptr || !SameUser(process, user_)) {
      return CORVANE_REFUSED_OTHER_USER;
    }
  }
  if (MaybeCritical(pid, process)) return CORVANE_REFUSED_CRITICAL;
  return 0;
}

}  // namespace release
}  // namespace corvane
