/*
 * A single job on a watched worker opens the scope's file, asks the file system which processes
 * have it open, and closes it again; the calling thread then turns the returned ids into uses in
 * the results. Both threads share one OpenersJob in the worker's area, so the caller fills it
 * before posting and reads the list only after the worker reports done. Failures up to that point
 * return S_OK and leave openersListed unset.
 */
#include "survey/file_openers.h"

#include <cstring>
#include <cwchar>

#include "base/nt_api.h"
#include "survey/worker.h"

namespace corvane {
namespace survey {
namespace {

constexpr ULONG kFileProcessIdsUsingFileInformation = 47;
constexpr ULONG kPathUnits = 32768 + 8;
// Room for 8,191 openers in either width; a file with more is "not listed".
constexpr ULONG kListBytes = 64 * 1024;

struct OpenersJob {
  NtQueryInformationFileFn query;
  wchar_t path[kPathUnits];
  // Non-null while the handle is open; after the wait the caller closes whatever the worker left
  // here.
  volatile HANDLE file;
  LONG status;
  alignas(8) BYTE list[kListBytes];
};

void AskOpeners(WorkerGate* gate, void* area) {
  OpenersJob* job = static_cast<OpenersJob*>(area);
  // Stays negative unless the query runs, so an early return reads as a failed answer.
  job->status = -1;
  DWORD errorMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &errorMode);
  if (!gate->EnterQuery()) return;
  HANDLE file = CreateFileW(job->path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  job->file = file == INVALID_HANDLE_VALUE ? nullptr : file;
  gate->LeaveQuery();
  if (job->file == nullptr) return;
  NtIoStatusBlock io = {};
  if (!gate->EnterQuery()) return;
  job->status =
      job->query(job->file, &io, job->list, kListBytes, kFileProcessIdsUsingFileInformation);
  gate->LeaveQuery();
  if (!gate->EnterQuery()) return;  // the caller closes the file
  CloseHandle(job->file);
  job->file = nullptr;
  gate->LeaveQuery();
}

}  // namespace

HRESULT ListFileOpeners(const Scope& scope, DWORD timeoutMs, Progress* progress,
                        ResultBuilder* results) {
  if (scope.isDirectory) return S_OK;
  const auto query = NtProc<NtQueryInformationFileFn>("NtQueryInformationFile");
  if (query == nullptr) return S_OK;
  const wchar_t prefix[] = L"\\\\?\\";
  const std::size_t prefixUnits = 4;
  // Leaves room for the terminator: a target of 32,771 units plus 4 for the prefix and 1 for the
  // null fills all 32,776.
  if (scope.target.size() + prefixUnits >= kPathUnits) return S_OK;
  Worker worker;
  if (FAILED(worker.Start(sizeof(OpenersJob), timeoutMs))) return S_OK;
  OpenersJob* job = static_cast<OpenersJob*>(worker.area());
  job->query = query;
  std::wmemcpy(job->path, prefix, prefixUnits);
  std::wmemcpy(job->path + prefixUnits, scope.target.c_str(), scope.target.size() + 1);
  job->file = nullptr;
  worker.Post(&AskOpeners);
  // Three queries, each bounded by the worker's watchdog; nothing else in
  // the job can wait, so it is awaited to its end.
  Worker::WaitResult result = Worker::kRunning;
  bool cancelled = false;
  // A cancel does not leave this loop: the worker may still be using the job and its file, so it
  // is only asked to stop, once. Waits last at most 50 ms, or less when a tick is due sooner.
  while (result == Worker::kRunning) {
    const DWORD due = progress->NextTickIn();
    result = worker.Wait(due < 50 ? due : 50);
    if (!cancelled && !progress->Tick()) {
      cancelled = true;
      worker.RequestStop();
    }
  }
  job = static_cast<OpenersJob*>(worker.area());
  if (job->file != nullptr) CloseHandle(job->file);
  job->file = nullptr;
  if (result != Worker::kDone || job->status < 0 || cancelled) return S_OK;

  ULONG count = 0;
  std::memcpy(&count, job->list, sizeof count);
  const ULONG most = (kListBytes - sizeof(ULONG_PTR)) / sizeof(ULONG_PTR);
  if (count > most) return S_OK;
  // Set before filtering, so a list that yields no use still counts as answered.
  results->counts().openersListed = TRUE;
  const DWORD self = GetCurrentProcessId();
  const std::size_t root = scope.display.size();
  for (ULONG i = 0; i < count; ++i) {
    ULONG_PTR value = 0;
    // Ids start one pointer width in, past the count and its padding: with 8-byte pointers, entry
    // 0 is at offset 8 and entry 1 at 16.
    std::memcpy(&value, job->list + sizeof(ULONG_PTR) * (1 + i), sizeof value);
    const DWORD pid = static_cast<DWORD>(value);
    if (pid == self || pid == 0 || results->Lists(pid)) continue;
    if (results->processes() == nullptr || results->processes()->snapshot().Find(pid) == nullptr) {
      continue;
    }
    // False means either a refused pid, which is skipped, or exhausted memory, which ends the
    // listing.
    if (!results->Admit(pid)) {
      if (results->outOfMemory()) return E_OUTOFMEMORY;
      continue;
    }
    if (!results->AddUse(pid, scope.display.c_str(), root, CORVANE_KIND_OPEN)) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

}  // namespace survey
}  // namespace corvane
