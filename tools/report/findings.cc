/*
 * Copies either kind of library result into one Findings value that owns its texts, so nothing in
 * it points back into the result. ClassicFindings walks linked lists of ANSI texts; ModernFindings
 * walks counted arrays, parts of which an older result may lack. Both leave out one pid and sort
 * what they copied with the comparison helpers. That shared order lets SameHolders compare two
 * runs index by index and gives HoldingPids its sequence, while Complete() judges a run from the
 * copied flags and counts.
 */
#include "tools/report/findings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// The order of a file listing: letter case ignored, punctuation counted
// as such. Returns <0, 0 or >0.
int Order(const std::wstring& a, const std::wstring& b) {
  // CompareStringW answers 1, 2 or 3 for less, equal and greater, and 0 when it fails. Subtracting
  // CSTR_EQUAL (2) turns 1 into -1 and 3 into 1, but would also turn a failure into "less", so 0
  // is told apart first and falls back to the exact order.
  const int order = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE | SORT_STRINGSORT,
                                   a.c_str(), -1, b.c_str(), -1);
  return order == 0 ? a.compare(b) : order - CSTR_EQUAL;
}

// Paths in listing order; texts that differ only in case by their exact
// order, so that the output does not depend on the order of the lists.
bool PathBefore(const std::wstring& a, const std::wstring& b) {
  const int order = Order(a, b);
  return order != 0 ? order < 0 : a < b;
}

bool UseBefore(const UseFinding& a, const UseFinding& b) { return PathBefore(a.path, b.path); }

// By image name, unknown names last, then by pid.
bool ProcessBefore(const ProcessFinding& a, const ProcessFinding& b) {
  // When just one name is empty, a goes first if the empty one is b: "a.exe" against "" gives
  // true, the reverse false.
  if (a.image.empty() != b.image.empty()) return b.image.empty();
  const int order = Order(a.image, b.image);
  return order != 0 ? order < 0 : a.pid < b.pid;
}

// Reads at most CORVANE_PATH_CHARS bytes, so a text with no terminator among them is cut there
// instead of being read further.
std::wstring Field(const CHAR* text) {
  return AnsiToWide(std::string(text, strnlen(text, CORVANE_PATH_CHARS)));
}

// A null text becomes an empty one, which the findings use for "unknown".
std::wstring Text(LPCWSTR text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

bool IsWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace

// Counts per process: a path used by two processes counts twice.
size_t Findings::UseCount() const {
  size_t count = 0;
  for (const ProcessFinding& process : processes) count += process.uses.size();
  return count;
}

size_t Findings::UnprotectedUnseen() const {
  return static_cast<size_t>(std::count_if(unseen.begin(), unseen.end(),
                                           [](const UnseenFinding& u) { return !u.isProtected; }));
}

bool Findings::Complete() const {
  if (classic) return true;
  if (hasV2) {
    // Clears the two bits that leave a scan complete and asks whether others remain. PROTECTED and
    // KERNEL together give 0, so complete; with TIMED_OUT added, one bit is left and the scan is
    // incomplete.
    return (incomplete &
            ~static_cast<DWORD>(CORVANE_INCOMPLETE_PROTECTED | CORVANE_INCOMPLETE_KERNEL)) == 0;
  }
  // A result without the version-2 bits is judged by its counts, each of which stands for
  // something the scan missed.
  return UnprotectedUnseen() == 0 && counts.notDuplicated == 0 && counts.timedOut == 0 &&
         counts.unresolved == 0 && counts.modulesUnread == 0;
}

Findings ClassicFindings(char drive, bool result, const USED_PROCESS& processes,
                         const PATH_NODE& folders, DWORD skipPid) {
  Findings findings;
  findings.classic = true;
  findings.drive = std::wstring(1, static_cast<wchar_t>(drive)) + L":";
  findings.result = result;
  // The head is a node in the caller's hands, so it exists even for an empty list; a pid of 0 in
  // it means that no process was found.
  if (processes.dwProcessId != 0) {
    for (const USED_PROCESS* p = &processes; p != nullptr; p = p->pNext) {
      if (p->dwProcessId == skipPid) continue;
      ProcessFinding process;
      process.pid = p->dwProcessId;
      process.image = Field(p->szImageName);
      for (const PATH_NODE* f = p->pFileList; f != nullptr; f = f->pNext) {
        process.uses.push_back({Field(f->szPath), 0});
      }
      std::sort(process.uses.begin(), process.uses.end(), UseBefore);
      findings.processes.push_back(std::move(process));
    }
  }
  std::sort(findings.processes.begin(), findings.processes.end(), ProcessBefore);
  // The list ends with an empty node.
  for (const PATH_NODE* f = &folders; f != nullptr && f->szPath[0] != '\0'; f = f->pNext) {
    findings.folders.push_back(Field(f->szPath));
  }
  std::sort(findings.folders.begin(), findings.folders.end(), PathBefore);
  return findings;
}

Findings ModernFindings(char drive, const CORVANE_RESULT& result, DWORD skipPid) {
  Findings findings;
  findings.drive = std::wstring(1, static_cast<wchar_t>(drive)) + L":";
  findings.result = true;
  findings.wow64 = IsWow64();
  // The version-2 arrays, walked by the element sizes the DLL gives.
  const BYTE* details = nullptr;
  ULONG detailSize = 0, useDetailSize = 0;
  // Details are used when the result is new enough to hold cbUseDetail and each element reaches to
  // the end of pUseDetails. Otherwise `details` stays null and every process keeps hasDetail
  // false.
  if (CORVANE_HAS_FIELD(&result, cbUseDetail) && result.pProcessDetails != nullptr &&
      result.cbProcessDetail >= offsetof(CORVANE_PROCESS_DETAIL, pUseDetails) + sizeof(void*)) {
    details = reinterpret_cast<const BYTE*>(result.pProcessDetails);
    detailSize = result.cbProcessDetail;
    useDetailSize = result.cbUseDetail;
  }
  if (CORVANE_HAS_FIELD(&result, pProcesses)) {
    for (ULONG i = 0; i < result.cProcesses && result.pProcesses != nullptr; ++i) {
      const CORVANE_PROCESS& p = result.pProcesses[i];
      // Skipping an entry still advances i, which also indexes the detail array, so the two arrays
      // stay in step.
      if (p.dwProcessId == skipPid) continue;
      ProcessFinding process;
      process.pid = p.dwProcessId;
      process.hasSession = true;
      process.session = p.dwSessionId;
      process.image = Text(p.pszImageName);
      process.imagePath = Text(p.pszImagePath);
      // Steps by the library's element size, not by this build's sizeof, because a newer DLL may
      // have longer elements. With 120-byte elements, process 2 has its detail at byte 240.
      // Widening i to size_t first lets the product exceed 32 bits in a 64-bit build.
      const CORVANE_PROCESS_DETAIL* d =
          details != nullptr
              ? reinterpret_cast<const CORVANE_PROCESS_DETAIL*>(details + size_t{i} * detailSize)
              : nullptr;
      if (d != nullptr) {
        process.hasDetail = true;
        // The high half is widened before the shift: high 1 and low 5 give 4294967301.
        process.startTime =
            (ULONGLONG{d->ftStartTime.dwHighDateTime} << 32) | d->ftStartTime.dwLowDateTime;
        process.parent = d->dwParentProcessId;
        process.appType = d->dwAppType;
        process.flags = d->dwFlags;
        process.flagsKnown = d->dwFlagsKnown;
        process.appName = Text(d->pszAppName);
        process.user = Text(d->pszUserName);
        for (ULONG s = 0; s < d->cServices && d->ppszServiceNames != nullptr &&
                          d->ppszServiceDisplayNames != nullptr;
             ++s) {
          process.services.push_back(
              {Text(d->ppszServiceNames[s]), Text(d->ppszServiceDisplayNames[s])});
        }
      }
      for (ULONG u = 0; u < p.cUses && p.pUses != nullptr; ++u) {
        UseFinding use{Text(p.pUses[u].pszPath), p.pUses[u].dwKinds};
        // Use details have an element size of their own; when it is too short for the structure,
        // the use keeps its path and kinds but no handle count or access.
        if (d != nullptr && d->pUseDetails != nullptr &&
            useDetailSize >= sizeof(CORVANE_USE_DETAIL)) {
          const auto* ud = reinterpret_cast<const CORVANE_USE_DETAIL*>(
              reinterpret_cast<const BYTE*>(d->pUseDetails) + size_t{u} * useDetailSize);
          use.hasDetail = true;
          use.handles = ud->cHandles;
          use.access = ud->dwAccess;
        }
        process.uses.push_back(use);
      }
      // Sorting has to wait until each use has taken its detail, since the details are matched by
      // the library's order.
      std::sort(process.uses.begin(), process.uses.end(), UseBefore);
      findings.processes.push_back(std::move(process));
    }
  }
  std::sort(findings.processes.begin(), findings.processes.end(), ProcessBefore);
  if (CORVANE_HAS_FIELD(&result, ppszFolders)) {
    for (ULONG i = 0; i < result.cFolders && result.ppszFolders != nullptr; ++i) {
      findings.folders.push_back(Text(result.ppszFolders[i]));
    }
  }
  std::sort(findings.folders.begin(), findings.folders.end(), PathBefore);
  if (CORVANE_HAS_FIELD(&result, pUnseen)) {
    for (ULONG i = 0; i < result.cUnseen && result.pUnseen != nullptr; ++i) {
      const CORVANE_UNSEEN& u = result.pUnseen[i];
      if (u.dwProcessId == skipPid) continue;
      findings.unseen.push_back(
          {u.dwProcessId, u.dwError, u.fProtected != FALSE, Text(u.pszImageName)});
    }
  }
  // Each count is tested by itself; one that the result is too old to hold stays 0 and so does not
  // make the run incomplete.
  Counts& c = findings.counts;
  if (CORVANE_HAS_FIELD(&result, cHandles)) c.handles = result.cHandles;
  if (CORVANE_HAS_FIELD(&result, cFileHandles)) c.fileHandles = result.cFileHandles;
  if (CORVANE_HAS_FIELD(&result, cNotDuplicated)) c.notDuplicated = result.cNotDuplicated;
  if (CORVANE_HAS_FIELD(&result, cTimedOut)) c.timedOut = result.cTimedOut;
  if (CORVANE_HAS_FIELD(&result, cUnresolved)) c.unresolved = result.cUnresolved;
  if (CORVANE_HAS_FIELD(&result, cModulesUnread)) c.modulesUnread = result.cModulesUnread;
  if (CORVANE_HAS_FIELD(&result, fDebugPrivilege)) {
    findings.debugPrivilege = result.fDebugPrivilege != FALSE;
  }
  // cbRemoteOpen stands for the whole version-2 group: this one test admits the incomplete bits,
  // the kernel's count and the remote opens. Setting hasV2 moves Complete() from the counts to the
  // bits.
  if (CORVANE_HAS_FIELD(&result, cbRemoteOpen)) {
    findings.hasV2 = true;
    findings.incomplete = result.dwIncomplete;
    findings.kernelFileHandles = result.cKernelFileHandles;
    // Elements shorter than this build's structure are not read at all; hasV2 stays set and the
    // list stays empty.
    const ULONG size = result.cbRemoteOpen;
    for (ULONG i = 0; i < result.cRemoteOpens && result.pRemoteOpens != nullptr &&
                      size >= sizeof(CORVANE_REMOTE_OPEN);
         ++i) {
      const auto* r = reinterpret_cast<const CORVANE_REMOTE_OPEN*>(
          reinterpret_cast<const BYTE*>(result.pRemoteOpens) + size_t{i} * size);
      findings.remoteOpens.push_back({Text(r->pszPath), Text(r->pszUserName), Text(r->pszClient),
                                      r->dwOpenId, r->dwPermissions, r->cLocks});
    }
  }
  return findings;
}

std::vector<DWORD> HoldingPids(const Findings& findings) {
  std::vector<DWORD> pids;
  for (const ProcessFinding& process : findings.processes) pids.push_back(process.pid);
  return pids;
}

// Relies on both sides being sorted. A changed handle count, access, unseen process or remote open
// is no difference here.
bool SameHolders(const Findings& a, const Findings& b) {
  if (a.processes.size() != b.processes.size() || a.folders != b.folders) return false;
  for (size_t i = 0; i < a.processes.size(); ++i) {
    const ProcessFinding& p = a.processes[i];
    const ProcessFinding& q = b.processes[i];
    if (p.pid != q.pid || p.uses.size() != q.uses.size()) return false;
    for (size_t u = 0; u < p.uses.size(); ++u) {
      if (p.uses[u].path != q.uses[u].path || p.uses[u].kinds != q.uses[u].kinds) return false;
    }
  }
  return true;
}

}  // namespace corvane_report
