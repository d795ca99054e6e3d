#include "bench/scan_cut.h"

#include "tests/support/proc_address_script.h"

namespace corvane_bench {
namespace {

// Set by the cut's owner outside of runs, read by the DLL's workers.
volatile LONG g_hang = 0;

// While hanging, a name query stuck in the system: the thread waits until it
// is ended. Otherwise the system's own query.
LONG NTAPI MaybeHungQueryInformationFile(HANDLE file, PVOID io, PVOID info, ULONG length,
                                         ULONG cls) {
  if (g_hang) {
    Sleep(INFINITE);
  }
  return RealQueryInformationFile()(file, io, info, length, cls);
}

}  // namespace

struct ScanCut::Scripts {
  corvane_test::ProcAddressScript procAddress;
  corvane_test::SnapshotScript snapshot;
  explicit Scripts(Keep keep)
      : snapshot(&procAddress, [keep](std::vector<HandleEntry>* entries) {
          std::vector<HandleEntry> kept;
          for (const HandleEntry& e : *entries) {
            if (keep(e)) kept.push_back(e);
          }
          entries->swap(kept);
        }) {
    procAddress.Replace("ZwQueryInformationFile",
                        reinterpret_cast<void*>(&MaybeHungQueryInformationFile));
  }
};

ScanCut::ScanCut(HMODULE corvane, const std::vector<HandleEntry>& entries)
    : ScanCut(corvane, [entries](const HandleEntry& e) {
        for (const HandleEntry& k : entries) {
          if (k.processId == e.processId && k.handle == e.handle) return true;
        }
        return false;
      }) {}

ScanCut::ScanCut(HMODULE corvane, Keep keep) : corvane_(corvane) {
  if (installed()) scripts_.reset(new Scripts(std::move(keep)));
}

ScanCut::~ScanCut() { HangNameQueries(false); }

bool ScanCut::installed() const {
  for (const char* function : {"CreateFileA", "CloseHandle", "GetProcAddress"}) {
    if (corvane_test::FindImportSlots(corvane_, "kernel32.dll", function).empty()) return false;
  }
  return true;
}

void ScanCut::HangNameQueries(bool hang) { InterlockedExchange(&g_hang, hang ? 1 : 0); }

int ScanCut::scans() const { return scripts_ ? scripts_->snapshot.scans() : 0; }

}  // namespace corvane_bench
