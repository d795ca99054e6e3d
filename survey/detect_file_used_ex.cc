// The modern exports: one survey of what uses a drive, a folder or a file.
#include <cstddef>
#include <cstdlib>

#include "base/thread_error_mode.h"
#include "include/corvane.h"
#include "survey/disk_table.h"
#include "survey/file_openers.h"
#include "survey/folder_walk.h"
#include "survey/handle_survey.h"
#include "survey/lockers.h"
#include "survey/process_details.h"
#include "survey/progress.h"
#include "survey/remote_opens.h"
#include "survey/result_builder.h"
#include "survey/run_privilege.h"
#include "survey/run_processes.h"
#include "survey/scope.h"
#include "survey/survey_run.h"
#include "survey/volume_map.h"
#include "survey/worker.h"

namespace corvane {
namespace survey {
namespace {

constexpr DWORD kKnownFlags = CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY |
                              CORVANE_FLAG_TRACE | CORVANE_FLAG_WHOLE_DISK;
constexpr DWORD kDefaultTimeoutMs = 200;
constexpr DWORD kMinTimeoutMs = 10;
constexpr DWORD kMaxTimeoutMs = 10000;
// While the folder walk is awaited, the host's routine hears at least this
// often.
constexpr DWORD kWaitSliceMs = 50;

// Every size of CORVANE_OPTIONS that a release has published, oldest first.
// A host built against an older header passes an older size; the fields
// that size does not cover take their defaults.
constexpr DWORD kPublishedOptionSizes[] = {CORVANE_OPTIONS_V1_SIZE};

struct RunOptions {
  SurveySettings settings;
  CORVANE_PROGRESS_ROUTINE routine = nullptr;
  PVOID context = nullptr;
};

HRESULT ReadOptions(const CORVANE_OPTIONS* options, RunOptions* run) {
  if (options == nullptr) return S_OK;
  bool published = false;
  for (DWORD size : kPublishedOptionSizes) published = published || options->cbSize == size;
  if (!published) return E_INVALIDARG;
  if (CORVANE_HAS_FIELD(options, dwFlags)) {
    if ((options->dwFlags & ~kKnownFlags) != 0) return E_INVALIDARG;
    run->settings.flags = options->dwFlags;
  }
  if (CORVANE_HAS_FIELD(options, dwQueryTimeoutMs)) {
    const DWORD timeout = options->dwQueryTimeoutMs;
    if (timeout != 0 && (timeout < kMinTimeoutMs || timeout > kMaxTimeoutMs)) return E_INVALIDARG;
    run->settings.queryTimeoutMs = timeout == 0 ? kDefaultTimeoutMs : timeout;
  }
  if (CORVANE_HAS_FIELD(options, pfnProgress)) {
    run->routine = options->pfnProgress;
  }
  if (CORVANE_HAS_FIELD(options, pvContext)) {
    run->context = options->pvContext;
  }
  return S_OK;
}

// Waits for the folder walk, which has run beside the handle survey, for at
// most one query time-out more. A walk given up counts as one query ended by
// the time-out, so that the answer says it is incomplete. Folder windows in
// the scope are filed under the host's letter.
HRESULT AwaitWalk(FolderWalk* walk, const VolumeMap& volumes, DWORD timeoutMs, Progress* progress,
                  ResultBuilder* results) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    DWORD slice = left < kWaitSliceMs ? left : kWaitSliceMs;
    const DWORD due = progress->NextTickIn();
    if (due < slice) slice = due;
    if (walk->Wait(slice)) break;
    if (!progress->Tick()) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    if (left == 0) {
      ++results->counts().timedOut;
      ++results->counts().walkTimedOut;
      walk->GiveUp();
      return S_OK;
    }
  }
  if (walk->failed()) return E_OUTOFMEMORY;
  for (const WideString& folder : *walk->folders()) {
    WideString placed;
    const Placement placement = volumes.Place(folder.c_str(), folder.size(), &placed);
    if (placement == Placement::kNoMemory) return E_OUTOFMEMORY;
    if (placement == Placement::kInScope && !results->AddFolder(placed.c_str(), placed.size())) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// For a file scope the file system's list of its openers; other machines'
// opens through this machine's server; then the
// details of the processes that use the scope.
HRESULT ReadOpenersAndDetails(const Scope& scope, const VolumeMap& volumes, const DiskTable& disks,
                              ResultBuilder* results, const RunProcesses& processes,
                              const SurveySettings& settings, Progress* progress,
                              ProcessDetails* details, Worker* worker) {
  HRESULT hr = ListFileOpeners(scope, settings.queryTimeoutMs, progress, results);
  if (FAILED(hr)) return hr;
  hr = ListRemoteOpens(scope, disks, volumes, results);
  if (FAILED(hr)) return hr;
  DWORD* pids = nullptr;
  std::size_t count = 0;
  if (!results->UsingPids(&pids, &count)) return E_OUTOFMEMORY;
  struct PidsOwner {
    DWORD* pids;
    ~PidsOwner() { std::free(pids); }
  } owner{pids};
  if (!details->Read(pids, count, processes, settings.queryTimeoutMs, progress, worker)) {
    return E_OUTOFMEMORY;
  }
  return progress->cancelled() ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : S_OK;
}

}  // namespace

HRESULT RunSurvey(LPCWSTR path, const CORVANE_OPTIONS* options, HandleSink* sink,
                  CORVANE_RESULT** result) {
  RunOptions run;
  HRESULT hr = ReadOptions(options, &run);
  if (FAILED(hr)) return hr;
  run.settings.sink = sink;

  Scope scope;
  SystemDevices devices;  // asked as names are placed
  VolumeMap volumes;
  DiskTable disks;
  {
    // The scope's and the drives' queries on pulled media fail rather than
    // raise a box on the host's thread, whose own mode comes back after.
    NoCriticalErrorBoxes noBoxes;
    hr = ResolveScope(path, &scope);
    if (FAILED(hr)) return hr;
    if (!volumes.Build(scope, &devices)) return E_OUTOFMEMORY;
    if ((run.settings.flags & CORVANE_FLAG_WHOLE_DISK) != 0) {
      hr = ReadDiskTable(scope, &devices, &disks);
      if (FAILED(hr)) return hr;
      // Without the scope's disks the scope stays as it is; the answer
      // then says that other volumes of its disks were not looked at.
      if (!disks.volumes.empty() && !volumes.Widen(disks, scope.target.c_str()[0])) {
        return E_OUTOFMEMORY;
      }
    }
  }

  Progress progress(run.routine, run.context);
  // SeDebugPrivilege on this thread for the whole run, taken once: every
  // phase from the process list on opens processes with it, and the host's
  // own token is back around each call of its routine and at the return.
  ScopedRunPrivilege privilege(&progress);
  const bool folders = (run.settings.flags & CORVANE_FLAG_NO_FOLDERS) == 0;
  FolderWalk walk;
  // A run that fails or is cancelled early still gives the walk one time-out
  // to finish, so that it normally leaves nothing behind; a walk that hangs
  // longer is given up.
  struct WalkJoin {
    FolderWalk* walk;
    DWORD ms;
    ~WalkJoin() { walk->Wait(ms); }
  } join{&walk, run.settings.queryTimeoutMs};
  if (folders) {
    progress.AddWork(1);
    hr = walk.Start();
    if (FAILED(hr)) return hr;
  }
  // Who every process is, before any of them is listed or opened.
  RunProcesses processes;
  if (!processes.Take()) return E_OUTOFMEMORY;
  const bool lockers = (run.settings.flags & CORVANE_FLAG_HANDLES_ONLY) == 0;
  LockerList lockerList;
  if (lockers && !lockerList.Take(processes.snapshot(), &progress)) return E_OUTOFMEMORY;
  ResultBuilder results;
  results.SetProcesses(&processes);
  results.counts().debugPrivilege = privilege.enabled() ? TRUE : FALSE;
  if ((run.settings.flags & CORVANE_FLAG_WHOLE_DISK) != 0 && !disks.complete) {
    results.counts().incomplete |= CORVANE_INCOMPLETE_DISKS;
  }
  // The run's one worker: the handle survey's, the lockers' first, then the
  // image files' of the details (a thread started and joined costs
  // milliseconds under Wine).
  Worker worker;
  hr = SurveyHandles(scope, volumes, run.settings, &progress, &results, &worker,
                     lockers ? &lockerList : nullptr);
  if (FAILED(hr)) return hr;
  if (lockers) {
    hr = SurveyLockers(lockerList, scope, volumes, run.settings, &progress, &results, &worker);
    if (FAILED(hr)) return hr;
  }
  if (folders) {
    hr = AwaitWalk(&walk, volumes, run.settings.queryTimeoutMs, &progress, &results);
    if (FAILED(hr)) return hr;
    if (!progress.Advance(1)) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }

  ProcessDetails details;
  hr = ReadOpenersAndDetails(scope, volumes, disks, &results, processes, run.settings, &progress,
                             &details, &worker);
  if (FAILED(hr)) return hr;
  CORVANE_RESULT* block = results.Finish(&details);
  if (block == nullptr) return E_OUTOFMEMORY;
  progress.Finish();
  if (progress.cancelled()) {
    FreeResultBlock(block);
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  *result = block;
  return S_OK;
}

bool SurveyOptionsValid(const CORVANE_OPTIONS* options) {
  RunOptions run;
  return SUCCEEDED(ReadOptions(options, &run));
}

}  // namespace survey
}  // namespace corvane

extern "C" HRESULT WINAPI DetectFileUsedExW(LPCWSTR pszPath, const CORVANE_OPTIONS* pOptions,
                                            CORVANE_RESULT** ppResult) {
  if (ppResult == nullptr) return E_POINTER;
  *ppResult = nullptr;
  // The library throws nothing; this keeps anything a host's routine throws
  // from unwinding through the host's caller.
  try {
    return corvane::survey::RunSurvey(pszPath, pOptions, nullptr, ppResult);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

extern "C" void WINAPI FreeDetectResult(CORVANE_RESULT* pResult) {
  corvane::survey::FreeResultBlock(pResult);
}
