// Enabling the four privileges of a run, seen through the DLL's calls to the
// security services (traced in order, some scripted to fail) and through the
// process token afterwards.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"

namespace corvane_test {
namespace {

using Trace = std::vector<std::string>;

// The order matters: expected traces are built by walking this array, Row::failing indexes it, and
// a refusal at the nth open or adjust hits entry n-1, so a refusal at 3 concerns
// SeSecurityPrivilege.
const char* const kGate[] = {"SeDebugPrivilege", "SeTakeOwnershipPrivilege", "SeSecurityPrivilege",
                             "SeAuditPrivilege"};

enum class Held { kAbsent, kDisabled, kEnabled };

// Lets gtest print a word when two Held values differ.
std::ostream& operator<<(std::ostream& out, Held held) {
  return out << (held == Held::kAbsent     ? "absent"
                 : held == Held::kDisabled ? "disabled"
                                           : "enabled");
}

// The state of a privilege in this process's token.
Held TokenState(const char* name) {
  // The name is resolved to a LUID, which is then searched for in the token's privilege list. A
  // name the system does not know, or a token that cannot be opened or read, also gives kAbsent.
  LUID luid = {};
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) return Held::kAbsent;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Held::kAbsent;
  // Room for a 4-byte count and 341 entries of 12 bytes. A longer list would make the query fail
  // and read as kAbsent.
  std::vector<BYTE> buffer(4096);
  DWORD length = 0;
  Held held = Held::kAbsent;
  if (GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &length)) {
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
      if (p.Luid.LowPart != luid.LowPart || p.Luid.HighPart != luid.HighPart) continue;
      // Attributes is a bit mask and may carry other flags, such as enabled by default, so the one
      // bit is tested rather than the whole value.
      held = (p.Attributes & SE_PRIVILEGE_ENABLED) ? Held::kEnabled : Held::kDisabled;
    }
  }
  CloseHandle(token);
  return held;
}

// Disables every privilege of the gate that the token holds.
void DisableGate() {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  for (const char* name : kGate) {
    // One entry whose attributes of 0 mean "disable"; its LUID is filled in below once the token
    // is known to hold the privilege.
    TOKEN_PRIVILEGES p = {1, {{{0, 0}, 0}}};
    if (TokenState(name) == Held::kAbsent) continue;
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, name, &p.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr));
    // AdjustTokenPrivileges can report success without changing anything, so the state is read
    // back from the token.
    ASSERT_EQ(TokenState(name), Held::kDisabled) << name;
  }
  CloseHandle(token);
}

// Turns a LUID back into its name, so that the trace shows what a record really refers to. The
// copy is needed because the API takes a non-const pointer.
std::string PrivilegeName(const LUID& luid) {
  char name[128];
  DWORD size = sizeof name;
  LUID copy = luid;
  return LookupPrivilegeNameA(nullptr, &copy, name, &size) ? name : "(no privilege)";
}

// How the security services answer; calls are counted from 1.
struct Script {
  explicit Script(const char* row) : name(row) {}
  const char* name;
  // The counters are incremented before they are compared, so the first call is 1 and the default
  // of 0 refuses nothing.
  int refuseOpenAt = 0;    // OpenProcessToken fails with ERROR_ACCESS_DENIED
  int refuseAdjustAt = 0;  // AdjustTokenPrivileges fails with ERROR_ACCESS_DENIED
  // The key is the name the DLL asks for, the value the name handed to the real lookup. The trace
  // still shows the key.
  std::map<std::string, std::string> lookupAs;  // a name looked up as another
};

// What the replacement functions share during one run. The script is held by value, so a temporary
// passed to GateRun may die at once. The four function pointers are the originals, filled in by
// GateRun::Patch.
struct State {
  explicit State(const Script& s) : script(s) {}
  Script script;
  Trace trace;
  int opens = 0;
  int adjusts = 0;
  // The handle from the last successful open, null again once it is closed.
  HANDLE token = nullptr;
  LUID lookedUp = {};
  decltype(&OpenProcessToken) openToken = nullptr;
  decltype(&LookupPrivilegeValueA) lookup = nullptr;
  decltype(&AdjustTokenPrivileges) adjust = nullptr;
  decltype(&CloseHandle) closeHandle = nullptr;
};
// The replacements must keep the Windows signatures, which leave no room for a context argument,
// so they reach their state through this global. It serves one GateRun at a time.
State* g_state = nullptr;

void Note(const std::string& event) { g_state->trace.push_back(event); }

// Like the other replacements, this appends a remark to the event for each unexpected argument.
// Expected traces hold the plain text, so a deviation shows up as a trace mismatch.
BOOL WINAPI TraceOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  std::string event = "open token";
  if (process != GetCurrentProcess()) event += " (not this process)";
  if (access != (TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY)) {
    char text[32];
    std::snprintf(text, sizeof text, " (access 0x%lx)", access);
    event += text;
  }
  if (++g_state->opens == g_state->script.refuseOpenAt) {
    Note(event + " refused");
    // Set after Note, so that the allocations made while recording cannot disturb the error the
    // caller will read.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Note(event);
  const BOOL ok = g_state->openToken(process, access, token);
  if (ok) g_state->token = *token;
  return ok;
}

BOOL WINAPI TraceLookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid) {
  std::string event = std::string("lookup ") + name;
  if (system != nullptr) event += " (not on the local system)";
  auto it = g_state->script.lookupAs.find(name);
  // The real lookup runs even under a substitute name, so a misspelt one fails with the system's
  // own error instead of a made-up one.
  const BOOL ok = g_state->lookup(
      system, it != g_state->script.lookupAs.end() ? it->second.c_str() : name, luid);
  if (ok) {
    // Kept so that the next adjust can be checked against the LUID this lookup returned.
    g_state->lookedUp = *luid;
  } else {
    event += " (unknown)";
  }
  Note(event);
  return ok;
}

BOOL WINAPI TraceAdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state,
                                       DWORD length, PTOKEN_PRIVILEGES previous, PDWORD returned) {
  std::string event = "adjust ";
  if (state == nullptr || state->PrivilegeCount != 1) {
    event += "(not one entry)";
  } else {
    const LUID_AND_ATTRIBUTES& p = state->Privileges[0];
    // The name comes from the LUID, so a substituted lookup shows here: "lookup
    // SeTakeOwnershipPrivilege" is followed by "adjust SeCreateTokenPrivilege".
    event += PrivilegeName(p.Luid);
    if (p.Luid.LowPart != g_state->lookedUp.LowPart ||
        p.Luid.HighPart != g_state->lookedUp.HighPart) {
      event += " (not the looked-up LUID)";
    }
    if (p.Attributes != SE_PRIVILEGE_ENABLED) event += " (attributes not 2)";
  }
  // The stored handle is null after a close, so an adjust through an already closed token is
  // marked too.
  if (token != g_state->token) event += " (not the opened token)";
  if (disableAll) event += " (disables all)";
  // 16 bytes is a TOKEN_PRIVILEGES with one entry: 4 for the count, 8 for the LUID and 4 for the
  // attributes.
  if (length != 16) event += " (length " + std::to_string(length) + ")";
  if (previous != nullptr || returned != nullptr) event += " (asks for the previous state)";
  // A refused call does not reach the real function, so the token keeps its state.
  if (++g_state->adjusts == g_state->script.refuseAdjustAt) {
    Note(event + " refused");
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Plants a known error, so that an ERROR_NOT_ALL_ASSIGNED left by an earlier call cannot be
  // taken for this call's outcome.
  SetLastError(ERROR_INVALID_FUNCTION);
  const BOOL ok = g_state->adjust(token, disableAll, state, length, previous, returned);
  // The API returns nonzero even when the token lacks the privilege; the last error is what tells
  // the two cases apart.
  if (ok && GetLastError() == ERROR_NOT_ALL_ASSIGNED) event += " (not all assigned)";
  Note(event);
  return ok;
}

BOOL WINAPI TraceCloseHandle(HANDLE handle) {
  // Closes of other handles pass through unrecorded. The null check keeps a close of a null handle
  // from matching when no token is open.
  if (g_state->token != nullptr && handle == g_state->token) {
    Note("close token");
    // Windows may reuse a handle value, so forgetting it keeps a later close of another object
    // from being recorded as the token's.
    g_state->token = nullptr;
    // A close may change the last error even when it succeeds; the DLL's
    // owners keep the error of the call that failed before it.
    SetLastError(ERROR_GEN_FAILURE);
  }
  return g_state->closeHandle(handle);
}

// One run under a script, with an empty scan so that the gate is all there
// is to see.
class GateRun {
 public:
  explicit GateRun(const Script& script)
      : snapshot_(&procAddress_, [](std::vector<HandleEntry>* entries) { entries->clear(); }) {
    // Must exist before the patches: Patch stores the originals in it, and the replacements
    // dereference it as soon as they are reached.
    g_state = new State(script);
    Patch("advapi32.dll", "OpenProcessToken", &TraceOpenProcessToken, &g_state->openToken);
    Patch("advapi32.dll", "LookupPrivilegeValueA", &TraceLookupPrivilegeValueA, &g_state->lookup);
    Patch("advapi32.dll", "AdjustTokenPrivileges", &TraceAdjustTokenPrivileges, &g_state->adjust);
    Patch("kernel32.dll", "CloseHandle", &TraceCloseHandle, &g_state->closeHandle);
  }
  ~GateRun() {
    while (!patches_.empty()) patches_.pop_back();
    // Deleted after the patches are released, because the replacements still use it until then.
    delete g_state;
    g_state = nullptr;
  }

  // Results are copied into members before run.Free(), so calls made while freeing do not enter
  // the trace the tests compare.
  BOOL Run() {
    DetectRun run("Q:\\");
    error_ = run.error();
    trace_ = g_state->trace;
    lines_ = capture_.Texts();
    processes_ = run.processHead();
    run.Free();
    return run.result();
  }
  const Trace& trace() const { return trace_; }
  DWORD error() const { return error_; }
  const std::vector<std::string>& lines() const { return lines_; }
  bool processHeadZero() const {
    // The comparison is bytewise over the whole structure, so a single field left set by the run
    // makes it false.
    const USED_PROCESS zero = {};
    return std::memcmp(&processes_, &zero, sizeof zero) == 0;
  }
  int scans() const { return snapshot_.scans(); }
  const ResourceLedger& ledger() const { return ledger_; }

 private:
  // Fn is deduced from both the replacement and the slot for the original, so a replacement whose
  // signature differs from the real function does not compile.
  template <typename Fn>
  void Patch(const char* dll, const char* function, Fn replacement, Fn* original) {
    patches_.emplace_back(new ImportPatch(dll, function, reinterpret_cast<void*>(replacement)));
    *original = reinterpret_cast<Fn>(patches_.back()->original());
  }

  // Declaration order counts: the ledger is built first and destroyed last, and procAddress_
  // precedes snapshot_, which is given its address.
  ResourceLedger ledger_;
  DebugCapture capture_;
  ProcAddressScript procAddress_;
  SnapshotScript snapshot_;
  std::vector<std::unique_ptr<ImportPatch>> patches_;
  USED_PROCESS processes_ = {};  // the head as the run left it
  Trace trace_;
  DWORD error_ = 0;
  std::vector<std::string> lines_;
};

// The calls for one privilege that the system accepts; `adjusted` is the
// privilege the record names (the gate's name unless looked up as another).
Trace Accepted(const std::string& name, const std::string& adjusted) {
  // Whether the token holds a privilege does not depend on its being enabled, so the same
  // expectation fits a first and a repeated run.
  const bool lacks = TokenState(adjusted.c_str()) == Held::kAbsent;
  return {"open token", "lookup " + name,
          "adjust " + adjusted + (lacks ? " (not all assigned)" : ""), "close token"};
}

// For a privilege looked up under its own name.
Trace Accepted(const std::string& name) { return Accepted(name, name); }

TEST(EnablePrivilege, GateEnablesWhatTheTokenHoldsRunAfterRun) {
  if (TokenState("SeDebugPrivilege") == Held::kAbsent) {
    GTEST_SKIP() << "this token does not hold SeDebugPrivilege";
  }
  DisableGate();
  std::vector<Held> before;
  Trace expected;
  for (const char* name : kGate) {
    before.push_back(TokenState(name));
    const Trace calls = Accepted(name);
    expected.insert(expected.end(), calls.begin(), calls.end());
  }
  // The gate is not disabled again between runs, so the second starts with the held privileges
  // already enabled and must still make the same 16 calls.
  for (int runNumber = 1; runNumber <= 2; ++runNumber) {
    SCOPED_TRACE("run " + std::to_string(runNumber));
    GateRun run(Script("the token's own privileges"));
    EXPECT_EQ(run.Run(), TRUE);
    EXPECT_EQ(run.trace(), expected) << JoinLines(run.trace());
    EXPECT_EQ(run.scans(), 1);
    EXPECT_TRUE(run.ledger().balanced()) << run.ledger().Describe();
    for (size_t i = 0; i < before.size(); ++i) {
      // A privilege the token lacks is accepted and stays absent.
      EXPECT_EQ(TokenState(kGate[i]), before[i] == Held::kAbsent ? Held::kAbsent : Held::kEnabled)
          << kGate[i];
    }
  }
}

// The second privilege's lookup yields the LUID of one the token lacks. The real adjust then
// succeeds with "not all assigned", and the run is expected to go on through the remaining two
// privileges and return TRUE.
TEST(EnablePrivilege, PrivilegeTheTokenLacksIsAcceptedAndNotEnabled) {
  const char* const kLacked = "SeCreateTokenPrivilege";
  if (TokenState(kLacked) != Held::kAbsent) GTEST_SKIP() << "this token holds " << kLacked;
  Script script("SeTakeOwnershipPrivilege looked up as a privilege the token lacks");
  script.lookupAs = {{"SeTakeOwnershipPrivilege", kLacked}};
  GateRun run(script);
  Trace expected;
  for (const char* name : kGate) {
    const Trace calls = std::strcmp(name, "SeTakeOwnershipPrivilege") == 0 ? Accepted(name, kLacked)
                                                                           : Accepted(name);
    expected.insert(expected.end(), calls.begin(), calls.end());
  }
  EXPECT_EQ(run.Run(), TRUE);
  EXPECT_EQ(run.trace(), expected) << JoinLines(run.trace());
  EXPECT_EQ(TokenState(kLacked), Held::kAbsent);
  EXPECT_TRUE(run.ledger().balanced()) << run.ledger().Describe();
}

// Each row fails one call for one privilege. The expected trace is the accepted calls of the
// privileges before it, then the row's own calls, and nothing after: a refused third open gives 4
// + 4 + 1 = 9 events.
TEST(EnablePrivilege, FailureEndsTheRunAtThatPrivilegeWithTheTokenClosed) {
  struct Row {
    Script script;
    // Counted from 0, while the script counts calls from 1: refuseAdjustAt 2 goes with index 1.
    size_t failing;  // index into kGate
    Trace calls;     // for the failing privilege
    // TraceCloseHandle sets ERROR_GEN_FAILURE when the token is closed, so this value is seen only
    // if the DLL saves the error across the close.
    DWORD error;     // GetLastError() after the run: that of the failed call
  };
  Script openFirst("OpenProcessToken fails for SeDebugPrivilege");
  openFirst.refuseOpenAt = 1;
  Script openThird("OpenProcessToken fails for SeSecurityPrivilege");
  openThird.refuseOpenAt = 3;
  Script misspeltFirst("SeDebugPrivilege looked up misspelt");
  misspeltFirst.lookupAs = {{"SeDebugPrivilege", "SeDebugPrivilegx"}};
  Script misspeltThird("SeSecurityPrivilege looked up misspelt");
  misspeltThird.lookupAs = {{"SeSecurityPrivilege", "SeSecurityPriviledge"}};
  Script adjustSecond("AdjustTokenPrivileges fails for SeTakeOwnershipPrivilege");
  adjustSecond.refuseAdjustAt = 2;
  Script adjustLast("AdjustTokenPrivileges fails for SeAuditPrivilege");
  adjustLast.refuseAdjustAt = 4;
  // Rows with a refused open have no "close token", since no handle was obtained.
  const Row kRows[] = {
      {openFirst, 0, {"open token refused"}, ERROR_ACCESS_DENIED},
      {openThird, 2, {"open token refused"}, ERROR_ACCESS_DENIED},
      {misspeltFirst,
       0,
       {"open token", "lookup SeDebugPrivilege (unknown)", "close token"},
       ERROR_NO_SUCH_PRIVILEGE},
      {misspeltThird,
       2,
       {"open token", "lookup SeSecurityPrivilege (unknown)", "close token"},
       ERROR_NO_SUCH_PRIVILEGE},
      {adjustSecond,
       1,
       {"open token", "lookup SeTakeOwnershipPrivilege", "adjust SeTakeOwnershipPrivilege refused",
        "close token"},
       ERROR_ACCESS_DENIED},
      {adjustLast,
       3,
       {"open token", "lookup SeAuditPrivilege", "adjust SeAuditPrivilege refused", "close token"},
       ERROR_ACCESS_DENIED},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.script.name);
    // Earlier rows leave privileges enabled, so each row starts again from a disabled gate.
    DisableGate();
    std::vector<Held> before;
    Trace expected;
    for (size_t i = 0; i < 4; ++i) {
      before.push_back(TokenState(kGate[i]));
      if (i < row.failing) {
        const Trace calls = Accepted(kGate[i]);
        expected.insert(expected.end(), calls.begin(), calls.end());
      }
    }
    expected.insert(expected.end(), row.calls.begin(), row.calls.end());
    GateRun run(row.script);
    EXPECT_EQ(run.Run(), FALSE);
    EXPECT_EQ(run.error(), row.error);
    EXPECT_EQ(run.trace(), expected) << JoinLines(run.trace());
    // The entry message is the sole debug output expected; with no scan and no heap block below,
    // it shows that the run stopped at the gate.
    EXPECT_EQ(run.lines(), std::vector<std::string>({"DetectFileUsed IN"}))
        << JoinLines(run.lines());
    EXPECT_TRUE(run.processHeadZero());
    EXPECT_EQ(run.scans(), 0);
    EXPECT_EQ(run.ledger().heapBlocksTaken(), 0u) << "a snapshot was taken";
    EXPECT_TRUE(run.ledger().balanced()) << run.ledger().Describe();
    for (size_t i = 0; i < 4; ++i) {
      // Privileges enabled before the failure stay enabled.
      const Held expect = before[i] == Held::kAbsent ? Held::kAbsent
                          : i < row.failing          ? Held::kEnabled
                                                     : Held::kDisabled;
      // With adjustSecond, for example, entry 0 ends enabled and entries 1 to 3 disabled, except
      // those the token lacks, which stay absent.
      EXPECT_EQ(TokenState(kGate[i]), expect) << kGate[i];
    }
  }
}

}  // namespace
}  // namespace corvane_test
