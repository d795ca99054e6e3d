#include "bench/scan_cut.h"

#include <cstring>

namespace corvane_bench {
namespace {

// Read by the DLL's threads while a cut lives; written only by the cut's
// owner, outside of runs. The workers' side takes no lock.
struct CutState {
  ScanCut::Keep keep;
  HANDLE nul = INVALID_HANDLE_VALUE;
  volatile LONG hang = 0;
  volatile LONG scans = 0;
  decltype(&CreateFileA) create_file = nullptr;
  decltype(&CloseHandle) close_handle = nullptr;
  decltype(&GetProcAddress) get_proc_address = nullptr;
};
CutState* g_cut = nullptr;

LONG NTAPI CutQuerySystemInformation(ULONG cls, PVOID info, ULONG length, PULONG returned) {
  const LONG status = RealQuerySystemInformation()(cls, info, length, returned);
  if (status < 0 || cls != kSystemHandleInformation || g_cut->nul != INVALID_HANDLE_VALUE) {
    return status;
  }
  ULONG* count = static_cast<ULONG*>(info);
  HandleEntry* entries = reinterpret_cast<HandleEntry*>(count + 1);
  ULONG kept = 0;
  for (ULONG i = 0; i < *count; ++i) {
    if (g_cut->keep(entries[i])) entries[kept++] = entries[i];
  }
  *count = kept;
  InterlockedIncrement(&g_cut->scans);
  return status;
}

// A name query stuck in the system: the thread waits until it is ended.
LONG NTAPI HungQueryInformationFile(HANDLE, PVOID, PVOID, ULONG, ULONG) {
  Sleep(INFINITE);
  return static_cast<LONG>(0xC0000001);
}

FARPROC WINAPI CutGetProcAddress(HMODULE module, LPCSTR name) {
  if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0) {
    if (std::strcmp(name, "ZwQuerySystemInformation") == 0) {
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CutQuerySystemInformation));
    }
    if (g_cut->hang && std::strcmp(name, "ZwQueryInformationFile") == 0) {
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&HungQueryInformationFile));
    }
  }
  return g_cut->get_proc_address(module, name);
}

HANDLE WINAPI CutCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE tmpl) {
  HANDLE h = g_cut->create_file(name, access, share, sa, disposition, flags, tmpl);
  if (name != nullptr && lstrcmpiA(name, "NUL") == 0) g_cut->nul = h;
  return h;
}

BOOL WINAPI CutCloseHandle(HANDLE h) {
  if (h == g_cut->nul) g_cut->nul = INVALID_HANDLE_VALUE;
  return g_cut->close_handle(h);
}

}  // namespace

ScanCut::ScanCut(HMODULE corvane, const std::vector<HandleEntry>& entries)
    : ScanCut(corvane, [entries](const HandleEntry& e) {
        for (const HandleEntry& k : entries) {
          if (k.process_id == e.process_id && k.handle == e.handle) return true;
        }
        return false;
      }) {}

ScanCut::ScanCut(HMODULE corvane, Keep keep) {
  g_cut = new CutState();
  g_cut->keep = std::move(keep);
  patches_.emplace_back(new ImportPatch(corvane, "kernel32.dll", "CreateFileA",
                                        reinterpret_cast<void*>(&CutCreateFileA)));
  g_cut->create_file = reinterpret_cast<decltype(&CreateFileA)>(patches_.back()->original());
  patches_.emplace_back(new ImportPatch(corvane, "kernel32.dll", "CloseHandle",
                                        reinterpret_cast<void*>(&CutCloseHandle)));
  g_cut->close_handle = reinterpret_cast<decltype(&CloseHandle)>(patches_.back()->original());
  patches_.emplace_back(new ImportPatch(corvane, "kernel32.dll", "GetProcAddress",
                                        reinterpret_cast<void*>(&CutGetProcAddress)));
  g_cut->get_proc_address =
      reinterpret_cast<decltype(&GetProcAddress)>(patches_.back()->original());
}

ScanCut::~ScanCut() {
  while (!patches_.empty()) patches_.pop_back();
  delete g_cut;
  g_cut = nullptr;
}

bool ScanCut::installed() const {
  for (const auto& p : patches_) {
    if (!p->found()) return false;
  }
  return true;
}

void ScanCut::HangNameQueries(bool hang) { InterlockedExchange(&g_cut->hang, hang ? 1 : 0); }

int ScanCut::scans() const { return g_cut->scans; }

}  // namespace corvane_bench
