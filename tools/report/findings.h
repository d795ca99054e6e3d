// The findings of one run, copied out of the library's result into the
// order a person looks for things: processes by image name, then by pid;
// each process's uses and the folder windows by path.
#ifndef CORVANE_TOOLS_REPORT_FINDINGS_H_
#define CORVANE_TOOLS_REPORT_FINDINGS_H_

#include <windows.h>

#include <string>
#include <vector>

#include "include/corvane.h"

namespace corvane_report {

struct UseFinding {
  std::wstring path;
  DWORD kinds = 0;         // CORVANE_KIND_* bits; 0 from the classic run, which does not say
  bool hasDetail = false;  // a version-2 result: the two below are known
  ULONG handles = 0;       // open handles behind the use
  DWORD access = 0;        // the OR of their granted access
};

struct ServiceFinding {
  std::wstring name;
  std::wstring displayName;
};

struct ProcessFinding {
  DWORD pid = 0;
  bool hasSession = false;  // the classic run gives no session or image path
  DWORD session = 0;
  std::wstring image;      // base name; empty when the library could not learn it
  std::wstring imagePath;  // empty when unknown
  std::vector<UseFinding> uses;
  // Version 2 (hasDetail): who it is.
  bool hasDetail = false;
  ULONGLONG startTime = 0;  // FILETIME ticks (UTC); 0 when unknown
  DWORD parent = 0;
  DWORD appType = 0;  // CORVANE_APP_*
  DWORD flags = 0, flagsKnown = 0;
  std::wstring appName, user;
  std::vector<ServiceFinding> services;
};

struct RemoteOpenFinding {
  std::wstring path, user, client;
  DWORD id = 0, permissions = 0;
  ULONG locks = 0;
};

struct UnseenFinding {
  DWORD pid = 0;
  DWORD error = 0;
  bool isProtected = false;
  std::wstring image;
};

// The counts of a modern run (zero when its result is too old to hold one).
struct Counts {
  ULONG handles = 0, fileHandles = 0, notDuplicated = 0, timedOut = 0, unresolved = 0,
        modulesUnread = 0;
};

struct Findings {
  bool classic = false;
  std::wstring scope;      // the target as given
  std::wstring drive;      // "D:"; empty for a network path
  bool wholeDisk = false;  // --whole-disk: the scope's disks, all their volumes
  bool result = false;     // the run succeeded (classic: what DetectFileUsed returned)
  std::vector<ProcessFinding> processes;
  std::vector<std::wstring> folders;  // one entry per window
  std::vector<UnseenFinding> unseen;
  Counts counts;
  bool debugPrivilege = false;
  bool wow64 = false;  // a 32-bit tool on a 64-bit system
  // Version 2 (hasV2): why the answer is incomplete, the kernel's file
  // handles and other machines' opens.
  bool hasV2 = false;
  DWORD incomplete = 0;  // CORVANE_INCOMPLETE_* bits
  ULONG kernelFileHandles = 0;
  std::vector<RemoteOpenFinding> remoteOpens;

  size_t UseCount() const;
  // Nothing holds the scope: no process, no folder window.
  bool Empty() const { return processes.empty() && folders.empty(); }
  // Unseen processes that are not protected.
  size_t UnprotectedUnseen() const;
  // The modern run saw everything it could have seen; always true for the
  // classic run, which cannot tell. Protected processes and the kernel's
  // unnamed handles alone leave it complete (no program can see more; both
  // are reported all the same).
  bool Complete() const;
};

// Copies the lists hanging from the two heads of a classic run, converted
// from the ANSI code page, and sorts them. Leaves out process `skipPid` (the
// reporting process itself, whose own handles go when it ends). Reads the
// lists only; freeing them stays with the caller.
Findings ClassicFindings(char drive, bool result, const USED_PROCESS& processes,
                         const PATH_NODE& folders, DWORD skipPid);

// Copies a modern result, reading each field only where `cbSize` covers it,
// and leaves out process `skipPid`. `drive` is '\0' for a network path.
Findings ModernFindings(char drive, const CORVANE_RESULT& result, DWORD skipPid);

// The pids of the processes that hold the scope, in report order.
std::vector<DWORD> HoldingPids(const Findings& findings);

// Same holders, same uses, same folders: what --wait reports as a change.
bool SameHolders(const Findings& a, const Findings& b);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_FINDINGS_H_
