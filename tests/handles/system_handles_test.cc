// The system handle snapshot and the file type number, seen through whole
// runs: the snapshot service, the heap, the null device and the module
// look-ups are scripted through the DLL's imports, and every call the DLL
// makes to them is written to one trace in order. The DLL asks for class 64
// (full-width entries) first; unless a case serves that class, the script
// refuses it as unknown and the class 16 trace follows.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Trace = std::vector<std::string>;

// One scripted entry, written out in the layout of the class asked for (class
// 16 keeps the low 16 bits of the process id and the handle value and the low
// 8 bits of the type).
struct Listed {
  ULONG_PTR pid;
  USHORT type;
  ULONG_PTR handle;
  ACCESS_MASK access;
};
using TypeEntries = std::function<std::vector<Listed>(ULONG_PTR nul)>;

// Class 64, as the system fills it for this width.
struct ExtendedEntry {
  PVOID object;
  ULONG_PTR pid;
  ULONG_PTR handle;
  ACCESS_MASK access;
  USHORT backTrace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
#if defined(_WIN64)
static_assert(sizeof(ExtendedEntry) == 40 && offsetof(ExtendedEntry, type) == 30, "class 64");
#else
static_assert(sizeof(ExtendedEntry) == 28 && offsetof(ExtendedEntry, type) == 18, "class 64");
#endif

constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kAccessDenied = static_cast<LONG>(0xC0000022);
constexpr LONG kBufferOverflow = static_cast<LONG>(0x80000005);  // a warning
constexpr LONG kInformational = 0x40000000;
constexpr LONG kInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kNotImplemented = static_cast<LONG>(0xC0000002);
constexpr UCHAR kOwnType = 28;                  // what the script lists for the DLL's null device
constexpr UCHAR kOtherType = 35;                // any other type number
constexpr USHORT kWideType = 0x100 | kOwnType;  // equal to kOwnType in its low 8 bits
constexpr ULONG kOtherProcess = 2000;

// How the scripted platform answers.
struct Script {
  ULONG needed = 0;           // smaller blocks get STATUS_INFO_LENGTH_MISMATCH
  LONG status = 0;            // the answer for a block that is large enough
  SIZE_T refuseHeapFrom = 0;  // HeapAlloc of this size or more gives null (0: never)
  // HeapAlloc of this size or more (0: never) gives one shared block of
  // kStandInBytes, of which the DLL's memset clears only that much: sizes up
  // to the limit can then be tried without the memory.
  SIZE_T standInFrom = 0;
  bool refuseLoad = false;           // LoadLibraryA gives null
  bool refuseLookup = false;         // GetProcAddress gives null
  bool refuseNul = false;            // CreateFileA("NUL") fails
  ULONG_PTR nulHighBits = 0;         // added to the null device's handle value
  TypeEntries typeEntries;           // listed while the DLL's null device is open
  bool extended = false;             // class 64 is answered as above, in its layout
  LONG refusal = kInvalidInfoClass;  // otherwise class 64 gets this at once
};

// The scan's snapshot: one entry per type number, each of its own process
// (1000 + type), so the one process the scan tries to open names the type
// number the DLL learnt. Served as class 64, the processes are 70000 + type
// (beyond 16 bits) and the types include one beyond 8 bits.
const USHORT kScanTypes[] = {0, kOwnType, kOtherType};
const USHORT kWideScanTypes[] = {0, kOwnType, kWideType};
constexpr ULONG kScanBase = 1000, kWideScanBase = 70000;
const char* const kScanPercents[] = {"0.000", "33.333", "66.667"};

struct State {
  Script script;
  Trace trace;
  std::map<void*, SIZE_T> blocks;
  void* lastBlock = nullptr;
  HANDLE nul = INVALID_HANDLE_VALUE;       // the real handle while the DLL holds it
  HANDLE nulAlias = INVALID_HANDLE_VALUE;  // the value the DLL was given
  decltype(&HeapAlloc) heapAlloc = nullptr;
  decltype(&HeapFree) heapFree = nullptr;
  decltype(&CreateFileA) createFile = nullptr;
  decltype(&CloseHandle) closeHandle = nullptr;
  decltype(&LoadLibraryA) loadLibrary = nullptr;
  decltype(&GetProcAddress) getProcAddress = nullptr;
  decltype(&OutputDebugStringA) debugLine = nullptr;
  void*(__cdecl* memsetFn)(void*, int, size_t) = nullptr;
};
State* g_state = nullptr;

constexpr SIZE_T kStandInBytes = 0x10000;
BYTE g_standIn[kStandInBytes];

// The bytes of `block` that really exist.
SIZE_T Readable(const void* block, SIZE_T size) {
  return block == g_standIn && size > kStandInBytes ? kStandInBytes : size;
}

void* __cdecl ClampedMemset(void* block, int value, size_t size) {
  return g_state->memsetFn(block, value, Readable(block, size));
}

void Note(const std::string& event) { g_state->trace.push_back(event); }

LPVOID WINAPI TraceHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  std::string event = "alloc " + std::to_string(size);
  if (heap != GetProcessHeap() || flags != 0) event += " (not the process heap with flags 0)";
  if (g_state->script.refuseHeapFrom != 0 && size >= g_state->script.refuseHeapFrom) {
    Note(event + " refused");
    return nullptr;
  }
  Note(event);
  const bool standIn = g_state->script.standInFrom != 0 && size >= g_state->script.standInFrom;
  void* block = standIn ? g_standIn : g_state->heapAlloc(heap, flags, size);
  if (block != nullptr) {
    std::memset(block, 0xCD, Readable(block, size));  // flags 0: the DLL's to clear
    g_state->blocks[block] = size;
    g_state->lastBlock = block;
  }
  return block;
}

BOOL WINAPI TraceHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  auto it = g_state->blocks.find(block);
  std::string event =
      it == g_state->blocks.end() ? "free (unknown block)" : "free " + std::to_string(it->second);
  if (heap != GetProcessHeap() || flags != 0) event += " (not the process heap with flags 0)";
  Note(event);
  if (it != g_state->blocks.end()) g_state->blocks.erase(it);
  if (block == g_standIn) return TRUE;
  return g_state->heapFree(heap, flags, block);
}

HANDLE WINAPI TraceCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                               DWORD disposition, DWORD flags, HANDLE tmpl) {
  if (name == nullptr || lstrcmpA(name, "NUL") != 0) {
    return g_state->createFile(name, access, share, sa, disposition, flags, tmpl);
  }
  std::string event = "open NUL";
  if (access != GENERIC_READ || share != 0 || sa != nullptr || disposition != OPEN_EXISTING ||
      flags != 0 || tmpl != nullptr) {
    event += " (not read-only, unshared, open-existing)";
  }
  if (g_state->script.refuseNul) {
    Note(event + " refused");
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  Note(event);
  g_state->nul = g_state->createFile(name, access, share, sa, disposition, flags, tmpl);
  g_state->nulAlias = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(g_state->nul) +
                                               g_state->script.nulHighBits);
  return g_state->nulAlias;
}

BOOL WINAPI TraceCloseHandle(HANDLE handle) {
  if (g_state->nul != INVALID_HANDLE_VALUE && handle == g_state->nulAlias) {
    Note("close NUL");
    handle = g_state->nul;
    g_state->nul = g_state->nulAlias = INVALID_HANDLE_VALUE;
  }
  return g_state->closeHandle(handle);
}

HMODULE WINAPI TraceLoadLibraryA(LPCSTR name) {
  Note(std::string("load ") + (name != nullptr ? name : "(null)"));
  if (g_state->script.refuseLoad) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_state->loadLibrary(name);
}

FARPROC WINAPI TraceGetProcAddress(HMODULE module, LPCSTR name) {
  // The C runtime looks up names of its own (in msvcrt) on first use.
  const bool native = module == GetModuleHandleA("ntdll.dll");
  if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 &&
      (native || lstrcmpA(name, "ZwQuerySystemInformation") == 0)) {
    Note(std::string("lookup ") + name + (native ? "" : " (not in the native library)"));
  }
  if (g_state->script.refuseLookup && HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 &&
      lstrcmpA(name, "ZwQuerySystemInformation") == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return g_state->getProcAddress(module, name);
}

// The scripted process open: named in the trace and refused, so that no
// entry goes further than the type comparison.
HANDLE WINAPI RefuseOpenProcess(DWORD, BOOL, DWORD id) {
  Note("open process " + std::to_string(id));
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

void WINAPI TraceDebugLine(LPCSTR text) {
  Note(std::string("say ") + text);
  g_state->debugLine(text);
}

LONG NTAPI ScriptedQuery(ULONG cls, PVOID info, ULONG length, PULONG returned) {
  std::string event = "query " + std::to_string(length);
  if (cls != 16) event += " class " + std::to_string(cls);
  if (info != g_state->lastBlock) event += " (not the newest block)";
  if (returned != nullptr) event += " (asks for the length)";
  const BYTE* bytes = static_cast<const BYTE*>(info);
  for (SIZE_T i = 0; i < Readable(info, length); ++i) {
    if (bytes[i] != 0) {
      event += " (not zero-filled)";
      break;
    }
  }
  Note(event);
  const bool extended = cls == 64;
  if (extended && !g_state->script.extended) return g_state->script.refusal;
  if (length < g_state->script.needed) return kLengthMismatch;
  if (g_state->script.status < 0) return g_state->script.status;
  std::vector<Listed> entries;
  if (g_state->nul != INVALID_HANDLE_VALUE) {
    entries = g_state->script.typeEntries(reinterpret_cast<ULONG_PTR>(g_state->nulAlias));
  } else if (extended) {
    for (USHORT type : kWideScanTypes) entries.push_back({kWideScanBase + type, type, 0x40, 0});
  } else {
    for (USHORT type : kScanTypes) entries.push_back({kScanBase + type, type, 0x40, 0});
  }
  if (extended) {
    static_cast<ULONG_PTR*>(info)[0] = entries.size();
    auto* out = reinterpret_cast<ExtendedEntry*>(static_cast<ULONG_PTR*>(info) + 2);
    for (const Listed& e : entries) *out++ = {nullptr, e.pid, e.handle, e.access, 0, e.type, 0, 0};
  } else {
    static_cast<ULONG_PTR*>(info)[0] = entries.size();
    auto* out = reinterpret_cast<HandleEntry*>(static_cast<ULONG_PTR*>(info) + 1);
    for (const Listed& e : entries) {
      *out++ = {static_cast<ULONG>(e.pid & 0xFFFF),
                static_cast<UCHAR>(e.type),
                0,
                static_cast<USHORT>(e.handle),
                nullptr,
                e.access};
    }
  }
  return g_state->script.status;
}

// A run under a script, with every patch stacked above the ledger.
class ScriptedRun {
 public:
  explicit ScriptedRun(const Script& script) {
    g_state = new State();
    g_state->script = script;
    Patch("HeapAlloc", &TraceHeapAlloc, &g_state->heapAlloc);
    Patch("HeapFree", &TraceHeapFree, &g_state->heapFree);
    Patch("CreateFileA", &TraceCreateFileA, &g_state->createFile);
    Patch("CloseHandle", &TraceCloseHandle, &g_state->closeHandle);
    Patch("LoadLibraryA", &TraceLoadLibraryA, &g_state->loadLibrary);
    procAddress_.ReplaceQuerySystemInformation(&ScriptedQuery);
    Patch("GetProcAddress", &TraceGetProcAddress, &g_state->getProcAddress);
    decltype(&OpenProcess) unused = nullptr;
    Patch("OpenProcess", &RefuseOpenProcess, &unused);
    Patch("OutputDebugStringA", &TraceDebugLine, &g_state->debugLine);
    if (script.standInFrom != 0) {
      patches_.emplace_back(
          new ImportPatch("msvcrt.dll", "memset", reinterpret_cast<void*>(&ClampedMemset)));
      g_state->memsetFn =
          reinterpret_cast<decltype(g_state->memsetFn)>(patches_.back()->original());
    }
  }
  ~ScriptedRun() {
    while (!patches_.empty()) patches_.pop_back();
    delete g_state;
    g_state = nullptr;
  }

  BOOL Run() {
    DetectRun run("Q:\\");
    error_ = run.error();
    trace_ = g_state->trace;
    processes_ = run.processHead();
    run.Free();
    return run.result();
  }
  // The run's calls, up to its return.
  const Trace& trace() const { return trace_; }
  DWORD error() const { return error_; }
  const USED_PROCESS& processes() const { return processes_; }
  const ResourceLedger& ledger() const { return ledger_; }

 private:
  template <typename Fn>
  void Patch(const char* function, Fn replacement, Fn* original) {
    patches_.emplace_back(
        new ImportPatch("kernel32.dll", function, reinterpret_cast<void*>(replacement)));
    *original = reinterpret_cast<Fn>(patches_.back()->original());
  }

  ResourceLedger ledger_;
  DebugCapture capture_;
  ProcAddressScript procAddress_;
  std::vector<std::unique_ptr<ImportPatch>> patches_;
  USED_PROCESS processes_ = {};  // the head as the run left it
  Trace trace_;
  DWORD error_ = 0;
};

// The tries of one snapshot: each takes a block, looks the service up and
// asks it; every try but the last gives its block back before the next.
Trace Tries(const std::vector<SIZE_T>& sizes, const char* cls = "") {
  Trace t;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) t.push_back("free " + std::to_string(sizes[i - 1]));
    const std::string size = std::to_string(sizes[i]);
    t.insert(t.end(), {"alloc " + size, "load NTDLL.DLL", "lookup ZwQuerySystemInformation",
                       "query " + size + cls});
  }
  return t;
}

Trace Join(std::initializer_list<Trace> parts) {
  Trace t;
  for (const Trace& part : parts) t.insert(t.end(), part.begin(), part.end());
  return t;
}

// The class 64 request that the script refuses, before every class 16 snapshot.
const Trace kRefused64 = {"alloc 32768", "load NTDLL.DLL", "lookup ZwQuerySystemInformation",
                          "query 32768 class 64", "free 32768"};

Trace Class16(const std::vector<SIZE_T>& sizes) { return Join({kRefused64, Tries(sizes)}); }

// The scan after the DLL learnt `type`, giving back `block`: of kScanTypes,
// or of kWideScanTypes when class 64 served it.
Trace Scan(USHORT type, SIZE_T block, bool wide = false) {
  const USHORT* types = wide ? kWideScanTypes : kScanTypes;
  Trace t;
  for (size_t i = 0; i < 3; ++i) {
    const unsigned id = (wide ? kWideScanBase : kScanBase) + types[i];
    char line[128];
    std::snprintf(line, sizeof line,
                  "say DetectFileUsed fProgress:%s uIdProcess:%u index:%u count:3",
                  kScanPercents[i], id, static_cast<unsigned>(i));
    t.push_back(line);
    if (types[i] == type) t.push_back("open process " + std::to_string(id));
  }
  return Join(
      {t,
       {"say DetectFileUsed Debug 3", "free " + std::to_string(block), "say DetectFileUsed OUT"}});
}

const Trace kNoScan = {"say DetectFileUsed Debug 3", "say DetectFileUsed OUT"};

std::vector<Listed> OwnNullDevice(ULONG_PTR nul) {
  return {{GetCurrentProcessId(), kOtherType, nul + 4, 0},
          {GetCurrentProcessId(), kOwnType, nul, 0x120089}};
}

struct Case {
  const char* name;
  Script script;
  Trace expected;  // after "say DetectFileUsed IN"
  BOOL result = TRUE;
  DWORD error = 0;  // GetLastError() after FALSE
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  Script script = c.script;
  if (!script.typeEntries) script.typeEntries = &OwnNullDevice;
  ScriptedRun run(script);
  EXPECT_EQ(run.Run(), c.result);
  if (!c.result) {
    EXPECT_EQ(run.error(), c.error);
  }
  EXPECT_EQ(run.trace(), Join({{"say DetectFileUsed IN"}, c.expected})) << JoinLines(run.trace());
  EXPECT_EQ(run.processes().dwProcessId, 0u);
  EXPECT_EQ(run.processes().pFileList, nullptr);
  EXPECT_TRUE(run.ledger().balanced()) << run.ledger().Describe();
}

Script Answering(ULONG needed, LONG status, bool extended = false) {
  Script s;
  s.needed = needed;
  s.status = status;
  s.extended = extended;
  return s;
}

// A snapshot that cannot be learnt from ends the run before the scan's own
// snapshot, with FALSE and the status as a Win32 error.
TEST(HandleSnapshot, GrowsOnLengthMismatchOnlyAndGivesEveryBlockBack) {
  const std::vector<SIZE_T> k32 = {32768}, k128 = {32768, 65536, 131072};
  const Case kCases[] = {
      {"mismatch for 32 and 64 KiB, success for 128 KiB", Answering(65537, 0),
       Join({{"open NUL"},
             Class16(k128),
             {"free 131072", "close NUL"},
             Class16(k128),
             Scan(kOwnType, 131072)})},
      {"success at the first try", Answering(0, 0),
       Join({{"open NUL"},
             Class16(k32),
             {"free 32768", "close NUL"},
             Class16(k32),
             Scan(kOwnType, 32768)})},
      {"an informational status is a success", Answering(0, kInformational),
       Join({{"open NUL"},
             Class16(k32),
             {"free 32768", "close NUL"},
             Class16(k32),
             Scan(kOwnType, 32768)})},
      {"an error status", Answering(0, kAccessDenied),
       Join({{"open NUL"}, Class16(k32), {"free 32768", "close NUL"}, kNoScan}), FALSE,
       ERROR_ACCESS_DENIED},
      {"a warning status is a failure", Answering(0, kBufferOverflow),
       Join({{"open NUL"}, Class16(k32), {"free 32768", "close NUL"}, kNoScan}), FALSE,
       ERROR_MORE_DATA},
      {"an error status after a mismatch", Answering(40000, kAccessDenied),
       Join({{"open NUL"}, Class16({32768, 65536}), {"free 65536", "close NUL"}, kNoScan}), FALSE,
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : kCases) Check(c);
}

// Class 64 first, in the same blocks; class 16 only when class 64 is unknown.
TEST(HandleSnapshot, AsksForFullWidthEntriesFirst) {
  const std::vector<SIZE_T> k32 = {32768}, k128 = {32768, 65536, 131072};
  Script notImplemented = Answering(0, 0);
  notImplemented.refusal = kNotImplemented;
  Script denied = Answering(0, 0);
  denied.refusal = kAccessDenied;
  const Case kCases[] = {
      {"class 64 grows on mismatch", Answering(65537, 0, true),
       Join({{"open NUL"},
             Tries(k128, " class 64"),
             {"free 131072", "close NUL"},
             Tries(k128, " class 64"),
             Scan(kOwnType, 131072, true)})},
      {"class 64 at the first try", Answering(0, 0, true),
       Join({{"open NUL"},
             Tries(k32, " class 64"),
             {"free 32768", "close NUL"},
             Tries(k32, " class 64"),
             Scan(kOwnType, 32768, true)})},
      {"class 64 not implemented: class 16 follows", notImplemented,
       Join({{"open NUL"},
             Class16(k32),
             {"free 32768", "close NUL"},
             Class16(k32),
             Scan(kOwnType, 32768)})},
      {"class 64 denied: no class 16", denied,
       Join({{"open NUL"}, kRefused64, {"close NUL"}, kNoScan}), FALSE, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : kCases) Check(c);
}

TEST(HandleSnapshot, RefusedBlockOrServiceEndsTheSnapshotHoldingNothing) {
  Script heapLater = Answering(65537, 0);
  heapLater.refuseHeapFrom = 65536;
  Script heapFirst = Answering(0, 0);
  heapFirst.refuseHeapFrom = 32768;
  Script load = Answering(0, 0);
  load.refuseLoad = true;
  Script lookup = Answering(0, 0);
  lookup.refuseLookup = true;
  const Trace later = Join({Class16({32768}), {"free 32768", "alloc 65536 refused"}});
  const Trace unloaded = {"alloc 32768", "load NTDLL.DLL", "free 32768"};
  const Trace unfound = {"alloc 32768", "load NTDLL.DLL", "lookup ZwQuerySystemInformation",
                         "free 32768"};
  const Case kCases[] = {
      {"the heap refuses the second block", heapLater,
       Join({{"open NUL"}, later, {"close NUL"}, kNoScan}), FALSE, ERROR_NOT_ENOUGH_MEMORY},
      {"the heap refuses the first block", heapFirst,
       Join({{"open NUL", "alloc 32768 refused", "close NUL"}, kNoScan}), FALSE,
       ERROR_NOT_ENOUGH_MEMORY},
      {"LoadLibraryA fails", load, Join({{"open NUL"}, unloaded, {"close NUL"}, kNoScan}), FALSE,
       ERROR_PROC_NOT_FOUND},
      {"GetProcAddress fails", lookup, Join({{"open NUL"}, unfound, {"close NUL"}, kNoScan}), FALSE,
       ERROR_PROC_NOT_FOUND},
  };
  for (const Case& c : kCases) Check(c);
}

// A service that answers STATUS_INFO_LENGTH_MISMATCH for ever: the sizes
// double up to 2 GiB, the last size whose length still fits a 32-bit ULONG
// and that doubling does not wrap, and then the snapshot stops as out of
// memory.
TEST(HandleSnapshot, StopsAtTwoGibibytesWithoutWrapping) {
  std::vector<SIZE_T> sizes;
  for (int shift = 15; shift <= 31; ++shift) sizes.push_back(SIZE_T{1} << shift);
  Script endless = Answering(0xFFFFFFFFu, 0);
  endless.standInFrom = 65536;
  Check({"length mismatch at every size", endless,
         Join({{"open NUL"}, Class16(sizes), {"free 2147483648", "close NUL"}, kNoScan}), FALSE,
         ERROR_NOT_ENOUGH_MEMORY});
}

// The learnt type number shows as the one process the scan tries to open. A
// type that cannot be learnt ends the run before the scan's snapshot.
TEST(GetFileObjectType, TakesTheFirstOwnEntryOfTheNullDevice) {
  const ULONG own = GetCurrentProcessId();
  struct Row {
    const char* name;
    TypeEntries entries;
    ULONG_PTR highBits;
    USHORT learnt;
    bool extended;
  } const kRows[] = {
      {"another process's entry with the same value stands first",
       [&](ULONG_PTR nul) {
         return std::vector<Listed>{{kOtherProcess, kOtherType, nul, 0}, {own, kOwnType, nul, 0}};
       },
       0, kOwnType, false},
      {"the first of two own entries wins",
       [&](ULONG_PTR nul) {
         return std::vector<Listed>{{own, kOwnType, nul, 0}, {own, kOtherType, nul, 0}};
       },
       0, kOwnType, false},
      {"class 16: a handle value above 0xFFFF matches on its low 16 bits", &OwnNullDevice, 0x10000,
       kOwnType, false},
      {"class 64: the whole handle value is matched",
       [&](ULONG_PTR nul) {
         return std::vector<Listed>{{own, kOtherType, nul & 0xFFFF, 0}, {own, kOwnType, nul, 0}};
       },
       0x10000, kOwnType, true},
      {"class 64: the whole process id is matched",
       [&](ULONG_PTR nul) {
         return std::vector<Listed>{{own + 0x10000, kOtherType, nul, 0}, {own, kOwnType, nul, 0}};
       },
       0, kOwnType, true},
      {"class 64: a type number beyond 8 bits",
       [&](ULONG_PTR nul) {
         return std::vector<Listed>{{own, kWideType, nul, 0}};
       },
       0, kWideType, true},
  };
  for (const Row& row : kRows) {
    Script script = Answering(0, 0, row.extended);
    script.typeEntries = row.entries;
    script.nulHighBits = row.highBits;
    const Trace snapshot = row.extended ? Tries({32768}, " class 64") : Class16({32768});
    Check({row.name, script,
           Join({{"open NUL"},
                 snapshot,
                 {"free 32768", "close NUL"},
                 snapshot,
                 Scan(row.learnt, 32768, row.extended)})});
  }
  struct Unlearnt {
    const char* name;
    TypeEntries entries;
  } const kUnlearnt[] = {
      {"the own entry is missing",
       [&](ULONG_PTR nul) {
         return std::vector<Listed>{{kOtherProcess, kOtherType, nul, 0},
                                    {own, kOtherType, nul + 4, 0}};
       }},
      {"an empty snapshot", [](ULONG_PTR) { return std::vector<Listed>(); }},
  };
  for (const Unlearnt& row : kUnlearnt) {
    Script script = Answering(0, 0);
    script.typeEntries = row.entries;
    Check({row.name, script,
           Join({{"open NUL"}, Class16({32768}), {"free 32768", "close NUL"}, kNoScan}), FALSE,
           ERROR_NOT_FOUND});
  }
  Script noNul = Answering(0, 0);
  noNul.refuseNul = true;
  Check({"the null device cannot be opened: no snapshot at all", noNul,
         Join({{"open NUL refused"}, kNoScan}), FALSE, ERROR_ACCESS_DENIED});
}

// Against the system's own snapshots: the type snapshot stays real; the
// scan's real snapshot is looked at and then cut down to two entries of this
// process, a file as listed and a second file with its type number changed.
TEST(GetFileObjectType, LearnsTheTypeOfARealFileAndClosesTheNullDevice) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "file-type");
  HANDLE files[2];
  for (int i = 0; i < 2; ++i) {
    files[i] = CreateFileA(dir.MakeFile(i == 0 ? "listed.txt" : "retyped.txt").c_str(),
                           GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(files[i], INVALID_HANDLE_VALUE);
  }
  const auto value = [](HANDLE h) { return static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(h)); };
  ResourceLedger ledger;
  ProcAddressScript script;
  std::vector<HandleEntry> listed;  // this process's entries for the two files
  bool nulInScan = true;
  static HANDLE nul;
  nul = INVALID_HANDLE_VALUE;
  SnapshotScript snapshot(&script, [&](std::vector<HandleEntry>* entries) {
    nulInScan = false;
    listed.clear();
    for (const HandleEntry& e : *entries) {
      if (e.processId != GetCurrentProcessId()) continue;
      if (e.handle == value(nul)) nulInScan = true;
      if (e.handle == value(files[0]) || e.handle == value(files[1])) listed.push_back(e);
    }
    *entries = listed;
    for (HandleEntry& e : *entries) {
      if (e.handle == value(files[1])) e.objectType ^= 0x40;
    }
  });
  static decltype(&CreateFileA) createFile = nullptr;
  struct Spy {
    static HANDLE WINAPI CreateFileA(LPCSTR name, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa,
                                     DWORD d, DWORD f, HANDLE t) {
      HANDLE h = createFile(name, a, s, sa, d, f, t);
      if (name != nullptr && lstrcmpiA(name, "NUL") == 0) nul = h;
      return h;
    }
  };
  Interpose<decltype(&::CreateFileA)> spy("kernel32.dll", "CreateFileA", &Spy::CreateFileA);
  createFile = spy.original();
  DebugCapture capture;
  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  ASSERT_EQ(Corvane().DetectFileUsed("M:\\", &processes, &folders), TRUE);

  ASSERT_NE(nul, INVALID_HANDLE_VALUE) << "the null device was not opened";
  EXPECT_EQ(snapshot.scans(), 1);
  EXPECT_NE(snapshot.fileType(), 0) << "no own entry for the null device";
  ASSERT_EQ(listed.size(), 2u) << "the snapshot misses the test's files";
  for (const HandleEntry& e : listed) {
    EXPECT_EQ(e.objectType, snapshot.fileType()) << "handle " << e.handle;
  }
  EXPECT_FALSE(nulInScan) << "the scan's snapshot holds the null device";
  for (const HandleEntry& e : RealSnapshot()) {
    EXPECT_FALSE(e.processId == GetCurrentProcessId() && e.handle == value(nul))
        << "the null device is still open";
  }
  EXPECT_EQ(processes.dwProcessId, GetCurrentProcessId());
  ASSERT_NE(processes.pFileList, nullptr);
  EXPECT_STREQ(processes.pFileList->szPath, dir.At("listed.txt").c_str());
  EXPECT_EQ(processes.pFileList->pNext, nullptr) << processes.pFileList->pNext->szPath;
  EXPECT_EQ(processes.pNext, nullptr);
  Corvane().FreeAllocBuff(&processes, &folders);
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  for (HANDLE h : files) CloseHandle(h);
}

}  // namespace
}  // namespace corvane_test
