#include "survey/handle_survey.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/nt_api.h"
#include "base/nt_status.h"
#include "base/unique_resource.h"
#include "handles/system_handles.h"
#include "survey/run_processes.h"
#include "survey/short_name.h"
#include "survey/survey_run.h"
#include "survey/worker.h"
#include "survey/worker_wait.h"

// How a run examines the handles.
//
// The caller thread takes the snapshot, opens each process once, duplicates
// its file handles in batches and files what they name; the run's one worker
// (survey/worker.h) asks the name of each duplicate, one object-name query
// per handle (\??\M:\f.txt under Wine, \Device\HarddiskVolume2\f.txt on
// Windows: the volume comes with the name). The caller places each name;
// only for those in the scope does the worker then ask whether it is a
// directory, of the duplicate itself (FileStandardInformation, which needs
// no access right). No name is ever opened: on Windows an open by name is a
// create request that goes through every file-system filter, is audited,
// and wakes card readers, serial devices and dead network shares, for files
// that are not even the host's. While the worker answers one batch the
// caller closes the one before and duplicates the next. The caller waits for
// each job as the watchdog: a query that outlives the time-out ends the
// worker, the query is counted as timed out, and a new worker answers the
// rest of the batch. A kind query that does not answer in time leaves the
// kind unknown: the handle is filed as a file.
//
// The duplicates are made with no access rights (the two queries need none),
// so that a snapshot of another run in this process (overlapping, or nested
// in a progress callback) can tell them from the host's own handles and pass
// them over.

namespace corvane {
namespace survey {
namespace {

constexpr ULONG kBatch = 64;
// Room for the names of one batch. An object name is at most 65,534 bytes,
// so a name that does not fit in what is left of the arena always fits in an
// empty one: the job stops there and the rest of the batch goes again.
constexpr ULONG kArenaBytes = 256 * 1024;
constexpr ULONG kLongestName = 65534 + 2 * sizeof(void*) + 8;

// NOLINTBEGIN(readability-identifier-naming): the SDK's field names
struct FileStandardRecord {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

// The name of a file from its volume's root, long components throughout
// (FileNormalizedNameInformation), and its identity on the volume.
constexpr ULONG kFileNormalizedNameInformation = 48;
constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileFsVolumeInformation = 1;  // NtQueryVolumeInformationFile

struct FileNameRecord {
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};

struct FileFsVolumeRecord {
  LARGE_INTEGER VolumeCreationTime;
  ULONG VolumeSerialNumber;
  ULONG VolumeLabelLength;
  BOOLEAN SupportsObjects;
  WCHAR VolumeLabel[34];  // the longest label, 32 units, fits
};
// NOLINTEND(readability-identifier-naming)

enum ItemStage : UCHAR {
  kNotReached,  // the job stopped before it
  kNamed,       // the name query answered (status holds its status)
};

// One handle of a batch, as the worker answers it.
struct NameItem {
  HANDLE duplicate;
  LONG status;       // of the name query
  ULONG nameOffset;  // of the name's first unit in the arena
  USHORT nameBytes;
  UCHAR stage;
  UCHAR wantKind;   // set by the caller: in the scope, its kind is asked
  UCHAR directory;  // the kind query's answer
  UCHAR wantLong;   // set by the caller: a short name on the scope's volume
  UCHAR longState;  // LongState
  UCHAR wantId;     // set by the caller: its file's identity is asked
  UCHAR idKnown;    // the identity queries answered
  ULONG volumeSerial;
  LONGLONG fileId;
};

enum LongState : UCHAR {
  kLongNotAsked,  // no worker could ask it
  kLongAnswered,  // the long name is in the caller's copy
  kLongFailed,    // the file system gave no long name
  kLongHung,      // the query outlived the time-out
};

// The job area of the handle job. The name job moves `cursor`, the jobs
// over marked items (kinds, long names, identities) `itemCursor`, so that
// each can be resumed after a forced end.
struct NameJob {
  NtQueryObjectFn queryObject;
  NtQueryInformationFileFn queryFile;
  NtQueryInformationFileFn queryVolume;  // NtQueryVolumeInformationFile: the same shape
  ULONG count;
  volatile ULONG cursor;  // the item being named; count when done
  ULONG arenaUsed;
  volatile ULONG itemCursor;  // the marked item being asked
  ULONG itemEnd;              // itemCursor's end
  ULONG longItem;             // the item whose long name is in longName; kBatch: none
  NameItem items[kBatch];
  alignas(8) BYTE arena[kArenaBytes];
  alignas(8) BYTE longName[kLongestName];  // a FileNameRecord
};

// The worker's routine over a NameJob: memory work and its queries only.
void AnswerNames(WorkerGate* gate, void* area) {
  NameJob* job = static_cast<NameJob*>(area);
  for (ULONG i = job->cursor; i < job->count; ++i) {
    job->cursor = i;
    NameItem& item = job->items[i];
    const ULONG used = (job->arenaUsed + 7) & ~7u;
    const ULONG room = used >= kArenaBytes ? 0 : kArenaBytes - used;
    if (used > 0 && room < 1024) return;  // the rest goes again, with an empty arena
    NtUnicodeString* name = reinterpret_cast<NtUnicodeString*>(job->arena + used);
    ULONG returned = 0;
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryObject))) return;
    const LONG status =
        job->queryObject(item.duplicate, kObjectNameInformation, name, room, &returned);
    gate->LeaveQuery();
    if ((status == kStatusBufferOverflow || status == kStatusInfoLengthMismatch ||
         status == kStatusBufferTooSmall) &&
        room < kLongestName && used > 0) {
      return;  // the rest goes again, with an empty arena
    }
    item.status = status;
    item.nameBytes = 0;
    if (status >= 0 && name->buffer != nullptr) {
      item.nameOffset = static_cast<ULONG>(reinterpret_cast<BYTE*>(name->buffer) - job->arena);
      item.nameBytes = name->length;
      job->arenaUsed = item.nameOffset + name->length;
    }
    item.stage = kNamed;
  }
  job->cursor = job->count;
}

// The worker's routine over the items from itemCursor to itemEnd that the
// caller marked: whether each is a directory, asked of the duplicate.
void AnswerKinds(WorkerGate* gate, void* area) {
  NameJob* job = static_cast<NameJob*>(area);
  for (ULONG i = job->itemCursor; i < job->itemEnd; ++i) {
    job->itemCursor = i;
    NameItem& item = job->items[i];
    if (!item.wantKind) continue;
    FileStandardRecord standard = {};
    NtIoStatusBlock io = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryFile))) return;
    const LONG status =
        job->queryFile(item.duplicate, &io, &standard, sizeof standard, kFileStandardInformation);
    gate->LeaveQuery();
    item.directory = status >= 0 && standard.Directory ? 1 : 0;
  }
  job->itemCursor = job->itemEnd;
}

// The worker's routine over the marked items from itemCursor: the long name
// of the next one, into longName (longItem names it); the caller reads it
// and posts again for the rest.
void AnswerLongNames(WorkerGate* gate, void* area) {
  NameJob* job = static_cast<NameJob*>(area);
  job->longItem = kBatch;
  for (ULONG i = job->itemCursor; i < job->itemEnd; ++i) {
    job->itemCursor = i;
    NameItem& item = job->items[i];
    if (!item.wantLong) continue;
    NtIoStatusBlock io = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryFile))) return;
    const LONG status = job->queryFile(item.duplicate, &io, job->longName, sizeof job->longName,
                                       kFileNormalizedNameInformation);
    gate->LeaveQuery();
    const FileNameRecord* name = reinterpret_cast<const FileNameRecord*>(job->longName);
    const bool answered = status >= 0 && name->FileNameLength > 0 &&
                          name->FileNameLength <= sizeof job->longName - sizeof(ULONG) &&
                          name->FileName[0] == L'\\';
    item.longState = answered ? kLongAnswered : kLongFailed;
    if (answered) job->longItem = i;
    job->itemCursor = i + 1;
    return;
  }
  job->itemCursor = job->itemEnd;
}

// The worker's routine over the marked items from itemCursor to itemEnd:
// each one's file id and volume serial, asked of the duplicate.
void AnswerIds(WorkerGate* gate, void* area) {
  NameJob* job = static_cast<NameJob*>(area);
  for (ULONG i = job->itemCursor; i < job->itemEnd; ++i) {
    job->itemCursor = i;
    NameItem& item = job->items[i];
    if (!item.wantId) continue;
    LARGE_INTEGER id = {};
    NtIoStatusBlock io = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryFile))) return;
    LONG status = job->queryFile(item.duplicate, &io, &id, sizeof id, kFileInternalInformation);
    gate->LeaveQuery();
    if (status < 0) continue;
    FileFsVolumeRecord volume = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryVolume))) return;
    status =
        job->queryVolume(item.duplicate, &io, &volume, sizeof volume, kFileFsVolumeInformation);
    gate->LeaveQuery();
    if (status < 0 && status != kStatusBufferOverflow) continue;
    item.fileId = id.QuadPart;
    item.volumeSerial = volume.VolumeSerialNumber;
    item.idKnown = 1;
  }
  job->itemCursor = job->itemEnd;
}

HRESULT FromStatus(LONG status) {
  if (status == kStatusNoMemory) return E_OUTOFMEMORY;
  return HRESULT_FROM_NT(status);
}

struct Candidate {
  ULONG_PTR pid;
  ULONG_PTR value;
  DWORD access;
  bool self;
};

// The system process, whose handles are the kernel's.
constexpr ULONG_PTR kSystemPid = 4;

// A batch as the caller holds it: the duplicates it owns and whose they are.
struct Batch {
  ULONG count = 0;
  HANDLE duplicates[kBatch];
  ULONG_PTR pids[kBatch];
  ULONG_PTR values[kBatch];
  DWORD access[kBatch];
  bool timedOut[kBatch];

  void Close() {
    LastErrorKeeper keep;
    for (ULONG i = 0; i < count; ++i) CloseHandle(duplicates[i]);
    count = 0;
  }
};

void AppendNumber(WideString* line, ULONG_PTR value, unsigned base) {
  wchar_t digits[24];
  int n = 0;
  do {
    const unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + d - 10);
    value /= base;
  } while (value != 0);
  wchar_t text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  line->Append(text, static_cast<size_t>(n));
}

class HandleExamination {
 public:
  HandleExamination(const VolumeMap& volumes, const SurveySettings& settings, Progress* progress,
                    ResultBuilder* results, const Scope& scope, Worker* worker)
      : volumes_(volumes),
        settings_(settings),
        progress_(progress),
        results_(results),
        scope_(scope),
        worker_(*worker) {}

  // Starts the worker: before the snapshot, so that its handles cannot take
  // the values of listed handles that are closed meanwhile.
  // With too many lost workers in the process, the run asks nothing and
  // counts every file handle as unresolved.
  HRESULT Prepare() {
    const HRESULT hr = worker_.Start(sizeof(NameJob), settings_.queryTimeoutMs);
    exhausted_ = hr == kWorkersExhausted;
    return exhausted_ ? S_OK : hr;
  }
  HRESULT Examine(const HandleSnapshot& snapshot, USHORT fileType, HANDLE calibration);

 private:
  HRESULT Fill(Batch* batch);
  void Submit(Batch* batch);
  HRESULT Await(Batch* batch);
  HRESULT RunItems(Batch* batch, WorkerRoutine routine);
  void NameOf(ULONG i, const NameItem& item, const wchar_t** name, size_t* length) const;
  bool MayBeShort(const NameItem& item) const;
  bool KeepLongName(ULONG i);
  bool InScope(ULONG i, const NameItem& item, bool* outOfMemory);
  HRESULT SeparateCaseVariants();
  HRESULT Consume(Batch* batch, ULONG begin, ULONG end);
  HRESULT CountUnasked(ULONG duplicated);
  HRESULT FileItem(const Batch& batch, ULONG i, const NameItem& item);
  void Trace(ULONG_PTR pid, ULONG_PTR value, const wchar_t* what, const wchar_t* name,
             size_t length);
  bool Sink(const Batch& batch, ULONG i, DWORD kind, const wchar_t* path, size_t length) {
    return settings_.sink == nullptr ||
           settings_.sink->OnHandle(static_cast<DWORD>(batch.pids[i]), batch.values[i], kind,
                                    batch.duplicates[i], path, length);
  }

  const VolumeMap& volumes_;
  const SurveySettings& settings_;
  Progress* progress_;
  ResultBuilder* results_;
  const Scope& scope_;
  Worker& worker_;
  NtQueryObjectFn queryObject_ = nullptr;
  NtQueryInformationFileFn queryFile_ = nullptr;
  NtQueryInformationFileFn queryVolume_ = nullptr;
  WideString longNames_[kBatch];  // the long names of the batch being filed
  ULONG fileNames_ = 0;           // files told apart by SeparateCaseVariants

  Candidate* candidates_ = nullptr;
  ULONG_PTR candidateCount_ = 0;
  ULONG_PTR next_ = 0;       // the next candidate to duplicate
  UniqueHandle process_;     // of candidates_[next_ - 1]'s process, opened here
  HANDLE source_ = nullptr;  // that process: process_, or the run's own handle
  ULONG_PTR processId_ = 0;
  bool processOpen_ = false;  // process_ is usable (or is this process)
  bool processSeen_ = false;  // its id was tried already
  bool reported_ = false;     // it is in the unseen list already
  ULONG consumed_ = 0;        // items of the batch in flight already filed
  bool exhausted_ = false;    // no worker may start: nothing more is asked
  WideString path_;
};

HRESULT HandleExamination::Examine(const HandleSnapshot& snapshot, USHORT fileType,
                                   HANDLE calibration) {
  queryObject_ = NtProc<NtQueryObjectFn>("NtQueryObject");
  queryFile_ = NtProc<NtQueryInformationFileFn>("NtQueryInformationFile");
  queryVolume_ = NtProc<NtQueryInformationFileFn>("NtQueryVolumeInformationFile");
  if (queryObject_ == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

  const ULONG_PTR count = snapshot.count();
  SurveyCounts& counts = results_->counts();
  counts.handles = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(count);

  // The file handles, grouped by process (this process first, before any
  // duplicate of the run can take the value of a handle closed meanwhile).
  const ULONG_PTR self = GetCurrentProcessId();
  UniqueHeapBlock block(
      GetProcessHeap(),
      count == 0 ? nullptr : HeapAlloc(GetProcessHeap(), 0, count * sizeof(Candidate)));
  if (count != 0 && !block) return E_OUTOFMEMORY;
  candidates_ = block.as<Candidate>();
  for (ULONG_PTR i = 0; i < count; ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.processId < kSystemPid || e.objectType != fileType) continue;
    const bool own = e.processId == self;
    // The run's own probe, and duplicates of other runs in this process.
    if (own && (e.value == reinterpret_cast<ULONG_PTR>(calibration) || e.grantedAccess == 0)) {
      continue;
    }
    candidates_[candidateCount_++] = {e.processId, e.value, e.grantedAccess, own};
  }
  std::sort(candidates_, candidates_ + candidateCount_, [](const Candidate& a, const Candidate& b) {
    if (a.self != b.self) return a.self;
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.value < b.value;
  });
  progress_->AddWork(candidateCount_ > 0xFFFFFFF0u ? 0xFFFFFFF0u
                                                   : static_cast<ULONG>(candidateCount_));
  if (exhausted_) return CountUnasked(0);

  HRESULT hr = S_OK;
  Batch batches[2];
  Batch* inFlight = nullptr;
  Batch* filling = &batches[0];
  for (;;) {
    hr = Fill(filling);
    Batch* answered = nullptr;
    if (inFlight != nullptr) {
      // The duplicates go only once the worker is done with them.
      if (FAILED(hr)) worker_.RequestStop();
      const HRESULT waited = Await(inFlight);
      if (SUCCEEDED(hr)) hr = waited;
      if (SUCCEEDED(hr)) hr = Consume(inFlight, consumed_, inFlight->count);
      answered = inFlight;
      inFlight = nullptr;
    }
    if (SUCCEEDED(hr) && exhausted_) hr = CountUnasked(filling->count);
    if (FAILED(hr) || filling->count == 0 || exhausted_) {
      if (answered != nullptr) answered->Close();
      break;
    }
    // The next batch first: the answered one is closed while the worker
    // answers it (under Wine each close is a server round trip).
    Submit(filling);
    if (answered != nullptr) answered->Close();
    inFlight = filling;
    filling = filling == &batches[0] ? &batches[1] : &batches[0];
  }
  filling->Close();
  process_.reset();
  if (SUCCEEDED(hr)) hr = SeparateCaseVariants();
  return hr;
}

// Duplicates up to a batch of the next candidates, opening each process once.
HRESULT HandleExamination::Fill(Batch* batch) {
  batch->count = 0;
  SurveyCounts& counts = results_->counts();
  ULONG advanced = 0;
  HRESULT hr = S_OK;
  while (batch->count < kBatch && next_ < candidateCount_) {
    const Candidate& c = candidates_[next_++];
    ++advanced;
    if (!processSeen_ || c.pid != processId_) {
      process_.reset();
      processId_ = c.pid;
      processSeen_ = true;
      reported_ = false;
      processOpen_ = c.self;
      // A process that ended, or whose pid another one has taken since the
      // run's process snapshot, is absent.
      if (!c.self && !results_->Admit(static_cast<DWORD>(c.pid))) {
        if (results_->outOfMemory()) {
          hr = E_OUTOFMEMORY;
          break;
        }
        continue;
      }
      source_ = c.self ? GetCurrentProcess() : nullptr;
      // The handle the run holds for the process, when it may duplicate.
      const RunProcesses* processes = results_->processes();
      if (!c.self && processes != nullptr) {
        source_ = processes->HandleFor(static_cast<DWORD>(c.pid), PROCESS_DUP_HANDLE | SYNCHRONIZE);
        processOpen_ = source_ != nullptr;
      }
      if (!c.self && source_ == nullptr) {
        process_.reset(
            OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, static_cast<DWORD>(c.pid)));
        source_ = process_.get();
        processOpen_ = process_.valid();
        // A process that ended after the snapshot is absent, not unseen.
        const DWORD error = GetLastError();
        if (!processOpen_ && error != ERROR_INVALID_PARAMETER) {
          if (!results_->AddUnseen(static_cast<DWORD>(c.pid), error)) {
            hr = E_OUTOFMEMORY;
            break;
          }
          reported_ = true;
        }
      }
    }
    if (!processOpen_) {
      // The system process's handles that it could not open.
      if (c.pid == kSystemPid && reported_) ++counts.kernelFileHandles;
      continue;
    }
    const HANDLE source = source_;
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(source, reinterpret_cast<HANDLE>(c.value), GetCurrentProcess(), &duplicate,
                         0, FALSE, 0)) {
      const DWORD error = GetLastError();
      if (!c.self && WaitForSingleObject(source_, 0) == WAIT_OBJECT_0) {
        processOpen_ = false;  // it ended: absent from here on
        continue;
      }
      // A handle closed since the snapshot holds nothing: not counted.
      if (error == ERROR_INVALID_HANDLE) continue;
      // Every handle counted here has its process in the unseen list; those
      // of the system process are the kernel's.
      if (c.pid == kSystemPid) {
        ++counts.kernelFileHandles;
      } else {
        ++counts.notDuplicated;
      }
      if (!reported_) {
        if (!results_->AddUnseen(static_cast<DWORD>(c.pid), error)) {
          hr = E_OUTOFMEMORY;
          break;
        }
        reported_ = true;
      }
      continue;
    }
    const ULONG i = batch->count++;
    batch->duplicates[i] = duplicate;
    batch->pids[i] = c.pid;
    batch->values[i] = c.value;
    batch->access[i] = c.access;
    batch->timedOut[i] = false;
    --advanced;  // counted when its answer is filed
  }
  if (SUCCEEDED(hr) && !progress_->Advance(advanced)) hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  return hr;
}

void HandleExamination::Submit(Batch* batch) {
  NameJob* job = static_cast<NameJob*>(worker_.area());
  job->queryObject = queryObject_;
  job->queryFile = queryFile_;
  job->queryVolume = queryVolume_;
  job->count = batch->count;
  job->cursor = 0;
  job->arenaUsed = 0;
  job->itemCursor = 0;
  job->itemEnd = 0;
  job->longItem = kBatch;
  for (ULONG i = 0; i < batch->count; ++i) {
    NameItem& item = job->items[i];
    item = NameItem();
    item.duplicate = batch->duplicates[i];
  }
  consumed_ = 0;
  worker_.Post(&AnswerNames);
}

// Waits for the batch with the worker, reporting progress. A query that
// outlives the time-out is counted as timed out and the rest of the batch
// goes to a new worker; when the names filled the arena, those answered are
// filed and the rest goes again with an empty one. Returns once the worker
// is done with the batch (S_OK: every item answered or timed out, and the
// items from consumed_ on are still to be filed).
HRESULT HandleExamination::Await(Batch* batch) {
  HRESULT hr = S_OK;
  for (;;) {
    bool cancelled = false;
    const Worker::WaitResult result = AwaitJob(&worker_, progress_, &cancelled);
    if (cancelled) hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
    NameJob* job = static_cast<NameJob*>(worker_.area());
    if (result != Worker::kDone) {
      // The item at the cursor hung; the worker is gone.
      batch->timedOut[job->cursor] = true;
      if (FAILED(hr)) return hr;  // cancelled: no new worker
      const HRESULT restart = worker_.Restart();
      if (restart == kWorkersExhausted) {
        exhausted_ = true;  // the rest of the batch is not asked
        return hr;
      }
      if (FAILED(restart)) return restart;
      job = static_cast<NameJob*>(worker_.area());
      job->cursor += 1;
    } else if (FAILED(hr) || job->cursor >= job->count) {
      return hr;
    } else {
      // Stopped at the cursor with the arena full.
      hr = Consume(batch, consumed_, job->cursor);
      if (FAILED(hr)) return hr;
      job = static_cast<NameJob*>(worker_.area());  // a kind query may have moved it
      consumed_ = job->cursor;
      job->arenaUsed = 0;
    }
    if (job->cursor >= job->count) return hr;
    worker_.Post(&AnswerNames);
  }
}

void HandleExamination::Trace(ULONG_PTR pid, ULONG_PTR value, const wchar_t* what,
                              const wchar_t* name, size_t length) {
  if ((settings_.flags & CORVANE_FLAG_TRACE) == 0) return;
  WideString line;
  line.Append(L"DetectFileUsedExW: pid ");
  AppendNumber(&line, pid, 10);
  line.Append(L" handle 0x");
  AppendNumber(&line, value, 16);
  line.Append(L" ");
  line.Append(what);
  if (length != 0) {
    line.Append(L" ");
    line.Append(name, length);
  }
  OutputDebugStringW(line.c_str());
}

HRESULT HandleExamination::FileItem(const Batch& batch, ULONG i, const NameItem& item) {
  SurveyCounts& counts = results_->counts();
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  ++counts.fileHandles;
  const ULONG_PTR pid = batch.pids[i];
  const ULONG_PTR value = batch.values[i];
  if (item.stage == kNotReached && exhausted_ && !batch.timedOut[i]) {
    // Never asked: no worker could be started for it.
    ++counts.unresolved;
    Trace(pid, value, L"not asked", nullptr, 0);
    return S_OK;
  }
  if (item.stage == kNotReached) {
    // Hung in the name query (or, after a stop, never asked).
    ++counts.timedOut;
    Trace(pid, value, L"timed out", nullptr, 0);
    return S_OK;
  }
  if (item.status < 0) {
    ++counts.unresolved;
    Trace(pid, value, L"no name", nullptr, 0);
    return S_OK;
  }
  const wchar_t* name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  size_t length = item.nameBytes / sizeof(wchar_t);
  if (batch.timedOut[i]) ++counts.timedOut;  // its kind query hung: filed as a file
  const wchar_t* root = length != 0 ? volumes_.ScopeVolumeRoot(name, length) : nullptr;
  if (root != nullptr) {
    const std::size_t rootLength = wcslen(root);
    Trace(pid, value, L"volume", name, length);
    if (!Sink(batch, i, CORVANE_KIND_VOLUME, root, rootLength)) return E_OUTOFMEMORY;
    return results_->AddUse(static_cast<DWORD>(pid), root, rootLength, CORVANE_KIND_VOLUME,
                            batch.access[i], 1)
               ? S_OK
               : E_OUTOFMEMORY;
  }
  // A file object without a name is on no volume (consoles, some pipes).
  if (length == 0) {
    Trace(pid, value, L"unnamed", nullptr, 0);
    return S_OK;
  }
  NameOf(i, item, &name, &length);
  const Placement placement = volumes_.Place(name, length, &path_);
  if (placement == Placement::kNoMemory) return E_OUTOFMEMORY;
  if (placement == Placement::kUnknown) {
    ++counts.unresolved;
    Trace(pid, value, L"unplaced", name, length);
    return S_OK;
  }
  if (item.longState == kLongHung) ++counts.timedOut;
  if (placement == Placement::kElsewhere && item.wantLong && item.longState != kLongAnswered) {
    // A short name whose long form is not known may lie in the scope.
    if (item.longState == kLongHung) {
      Trace(pid, value, L"timed out", name, length);
    } else {
      ++counts.unresolved;
      Trace(pid, value, item.longState == kLongFailed ? L"unplaced" : L"not asked", name, length);
    }
    return S_OK;
  }
  if (placement == Placement::kElsewhere) {
    Trace(pid, value, L"elsewhere", name, length);
    return S_OK;
  }
  const DWORD kind = item.directory ? CORVANE_KIND_DIRECTORY : CORVANE_KIND_FILE;
  Trace(pid, value, L"in scope", name, length);
  if (!Sink(batch, i, kind, path_.c_str(), path_.size())) return E_OUTOFMEMORY;
  return results_->AddUse(static_cast<DWORD>(pid), path_.c_str(), path_.size(), kind,
                          batch.access[i], 1, value)
             ? S_OK
             : E_OUTOFMEMORY;
}

// The name that placement sees: the long form when the worker gave one.
void HandleExamination::NameOf(ULONG i, const NameItem& item, const wchar_t** name,
                               size_t* length) const {
  if (item.longState == kLongAnswered) {
    *name = longNames_[i].c_str();
    *length = longNames_[i].size();
    return;
  }
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  *name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  *length = item.nameBytes / sizeof(wchar_t);
}

// Whether the named item is on the scope's volume and may carry a short
// name: the items whose long name the worker is asked. The scope's final
// name is long already; without it there is no long form to compare with.
bool HandleExamination::MayBeShort(const NameItem& item) const {
  if (item.stage == kNotReached || item.status < 0 || item.nameBytes == 0) return false;
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  const wchar_t* name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  const size_t length = item.nameBytes / sizeof(wchar_t);
  const size_t volume =
      ScopeVolumePrefix(name, length, scope_.finalName.c_str(), scope_.finalName.size());
  return volume != 0 && HasShortNameComponent(name + volume, length - volume);
}

// Keeps the long name the worker gave for item `i`: the item's volume part,
// then the name from the volume's root, then the stream suffix of the
// handle's name when the long name has none.
bool HandleExamination::KeepLongName(ULONG i) {
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  const NameItem& item = job->items[i];
  const wchar_t* name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  const size_t length = item.nameBytes / sizeof(wchar_t);
  const size_t volume =
      ScopeVolumePrefix(name, length, scope_.finalName.c_str(), scope_.finalName.size());
  const FileNameRecord* record = reinterpret_cast<const FileNameRecord*>(job->longName);
  const wchar_t* rest = record->FileName;
  const size_t restLength = record->FileNameLength / sizeof(wchar_t);
  WideString& out = longNames_[i];
  if (!out.Assign(name, volume) || !out.Append(rest, restLength)) return false;
  size_t last = restLength;
  while (last > 0 && rest[last - 1] != L'\\') --last;
  for (size_t k = last; k < restLength; ++k) {
    if (rest[k] == L':') return true;  // the long name names its stream
  }
  size_t from = length;
  while (from > 0 && name[from - 1] != L'\\') --from;
  for (size_t k = from; k < length; ++k) {
    if (name[k] == L':') return out.Append(name + k, length - k);
  }
  return true;
}

// Whether the named item lies in the scope as a file or a directory (not the
// volume itself): the items whose kind the worker is asked.
bool HandleExamination::InScope(ULONG i, const NameItem& item, bool* outOfMemory) {
  *outOfMemory = false;
  if (item.stage == kNotReached || item.status < 0 || item.nameBytes == 0) return false;
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  const wchar_t* name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  size_t length = item.nameBytes / sizeof(wchar_t);
  if (volumes_.IsScopeVolume(name, length)) return false;
  NameOf(i, item, &name, &length);
  const Placement placement = volumes_.Place(name, length, &path_);
  *outOfMemory = placement == Placement::kNoMemory;
  return placement == Placement::kInScope;
}

// Runs `routine` over the marked items from itemCursor to itemEnd and
// waits for it as Await waits for names: a query that outlives the
// time-out ends the worker and leaves its item unanswered (a kind unknown,
// a long name hung, an identity unknown), and a new worker asks the rest.
// Long names are read one by one as the worker gives them.
HRESULT HandleExamination::RunItems(Batch* batch, WorkerRoutine routine) {
  HRESULT hr = S_OK;
  worker_.Post(routine);
  for (;;) {
    bool cancelled = false;
    const Worker::WaitResult result = AwaitJob(&worker_, progress_, &cancelled);
    if (cancelled) hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
    NameJob* job = static_cast<NameJob*>(worker_.area());
    if (result == Worker::kDone) {
      if (FAILED(hr) || routine != &AnswerLongNames) return hr;
      if (job->longItem != kBatch && !KeepLongName(job->longItem)) return E_OUTOFMEMORY;
      if (job->itemCursor >= job->itemEnd) return hr;
      worker_.Post(routine);
      continue;
    }
    const ULONG hung = job->itemCursor;
    if (routine == &AnswerKinds) batch->timedOut[hung] = true;
    if (routine == &AnswerLongNames) job->items[hung].longState = kLongHung;
    if (FAILED(hr)) return hr;
    const HRESULT restart = worker_.Restart();
    if (restart == kWorkersExhausted) {
      exhausted_ = true;  // the rest stays unasked
      return hr;
    }
    if (FAILED(restart)) return restart;
    job = static_cast<NameJob*>(worker_.area());
    job->itemCursor = hung + 1;
    if (job->itemCursor >= job->itemEnd) return hr;
    worker_.Post(routine);
  }
}

// Uses of one process whose paths differ only in case: merged only when
// they are the same file, on the same volume (volume serial and file id,
// asked of new duplicates of one handle of each spelling, on the worker);
// a spelling whose file cannot be asked stays apart. Only such pairs are
// asked.
HRESULT HandleExamination::SeparateCaseVariants() {
  Array<ResultBuilder::CaseVariant> variants;
  if (!results_->CaseVariants(&variants)) return E_OUTOFMEMORY;
  if (variants.empty()) return S_OK;
  Array<ULONG> files;
  Array<LONGLONG> ids;
  Array<ULONG> serials;
  Array<bool> known;
  if (!files.Resize(variants.size()) || !ids.Resize(variants.size()) ||
      !serials.Resize(variants.size()) || !known.Resize(variants.size())) {
    return E_OUTOFMEMORY;
  }
  for (std::size_t v = 0; v < variants.size(); ++v) known[v] = false;
  const bool ask = !exhausted_ && queryFile_ != nullptr && queryVolume_ != nullptr;
  const DWORD self = GetCurrentProcessId();
  UniqueHandle process;
  DWORD processId = 0;
  for (std::size_t first = 0; ask && first < variants.size(); first += kBatch) {
    const std::size_t count =
        variants.size() - first < kBatch ? variants.size() - first : std::size_t{kBatch};
    Batch batch;
    ULONG of[kBatch];  // the variant of each duplicate
    for (std::size_t k = 0; k < count; ++k) {
      const ResultBuilder::CaseVariant& variant = variants[first + k];
      if (variant.pid != self && (processId != variant.pid || !process)) {
        processId = variant.pid;
        process.reset(OpenProcess(PROCESS_DUP_HANDLE, FALSE, variant.pid));
      }
      const HANDLE source = variant.pid == self ? GetCurrentProcess() : process.get();
      HANDLE duplicate = nullptr;
      if (source == nullptr || !DuplicateHandle(source, reinterpret_cast<HANDLE>(variant.handle),
                                                GetCurrentProcess(), &duplicate, 0, FALSE, 0)) {
        continue;  // closed meanwhile: its file is unknown
      }
      of[batch.count] = static_cast<ULONG>(k);
      batch.timedOut[batch.count] = false;
      batch.duplicates[batch.count++] = duplicate;
    }
    if (batch.count == 0) continue;
    NameJob* job = static_cast<NameJob*>(worker_.area());
    job->queryFile = queryFile_;
    job->queryVolume = queryVolume_;
    for (ULONG i = 0; i < batch.count; ++i) {
      job->items[i] = NameItem();
      job->items[i].duplicate = batch.duplicates[i];
      job->items[i].wantId = 1;
    }
    job->itemCursor = 0;
    job->itemEnd = batch.count;
    const HRESULT hr = RunItems(&batch, &AnswerIds);
    job = static_cast<NameJob*>(worker_.area());
    for (ULONG i = 0; SUCCEEDED(hr) && i < batch.count; ++i) {
      const std::size_t v = first + of[i];
      known[v] = job->items[i].idKnown != 0;
      ids[v] = job->items[i].fileId;
      serials[v] = job->items[i].volumeSerial;
    }
    batch.Close();
    if (FAILED(hr)) return hr;
    if (exhausted_) break;
  }
  // One name per file: a spelling takes the name of an earlier one of its
  // path with the same identity, else a new one.
  for (std::size_t v = 0; v < variants.size(); ++v) {
    files[v] = ++fileNames_;
    for (std::size_t w = v; w-- > 0 && variants[w].group == variants[v].group;) {
      if (known[v] && known[w] && ids[v] == ids[w] && serials[v] == serials[w]) {
        files[v] = files[w];
        break;
      }
    }
    results_->SetFile(variants[v].use, files[v]);
  }
  return S_OK;
}

// Once no worker may start: the `duplicated` handles of the batch being
// filled and every candidate not yet reached count as unresolved.
HRESULT HandleExamination::CountUnasked(ULONG duplicated) {
  const ULONG_PTR left = duplicated + (candidateCount_ - next_);
  SurveyCounts& counts = results_->counts();
  const ULONG add = left > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<ULONG>(left);
  counts.unresolved =
      counts.unresolved + add < counts.unresolved ? 0xFFFFFFFFu : counts.unresolved + add;
  next_ = candidateCount_;
  return progress_->Advance(add) ? S_OK : HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

HRESULT HandleExamination::Consume(Batch* batch, ULONG begin, ULONG end) {
  NameJob* job = static_cast<NameJob*>(worker_.area());
  // Short names on the scope's volume first, so that placement compares
  // long forms.
  bool anyLong = false;
  for (ULONG i = begin; i < end; ++i) {
    const bool wanted = queryFile_ != nullptr && MayBeShort(job->items[i]);
    job->items[i].wantLong = wanted ? 1 : 0;
    anyLong = anyLong || wanted;
  }
  if (anyLong && !exhausted_) {
    job->itemCursor = begin;
    job->itemEnd = end;
    const HRESULT hr = RunItems(batch, &AnswerLongNames);
    if (FAILED(hr)) return hr;
    job = static_cast<NameJob*>(worker_.area());
  }
  // Placed next: only names in the scope have their kind asked.
  bool anyKind = false;
  for (ULONG i = begin; i < end; ++i) {
    bool outOfMemory = false;
    const bool wanted = queryFile_ != nullptr && InScope(i, job->items[i], &outOfMemory);
    if (outOfMemory) return E_OUTOFMEMORY;
    job->items[i].wantKind = wanted ? 1 : 0;
    anyKind = anyKind || wanted;
  }
  if (anyKind && !exhausted_) {
    job->itemCursor = begin;
    job->itemEnd = end;
    const HRESULT hr = RunItems(batch, &AnswerKinds);
    if (FAILED(hr)) return hr;
    job = static_cast<NameJob*>(worker_.area());
  }
  for (ULONG i = begin; i < end; ++i) {
    const HRESULT hr = FileItem(*batch, i, job->items[i]);
    if (FAILED(hr)) return hr;
    // One by one, so that the host hears after each further 1%.
    if (!progress_->Advance(1)) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  return S_OK;
}

}  // namespace

HRESULT SurveyHandles(const Scope& scope, const VolumeMap& volumes, const SurveySettings& settings,
                      Progress* progress, ResultBuilder* results, Worker* worker,
                      SnapshotReader* reader) {
  SurveySettings effective = settings;
  if (effective.queryTimeoutMs == 0) effective.queryTimeoutMs = 200;
  HRESULT hr = S_OK;
  {
    // The file type is learnt from the run's own handle to the null device,
    // listed in the same snapshot that the run then examines. (Another type,
    // such as that of sections, is learnt the same way: hold an object of
    // that type of the run's own across the snapshot and look up its entry.)
    UniqueFileHandle probe(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    HandleExamination examination(volumes, effective, progress, results, scope, worker);
    HandleSnapshot snapshot(GetProcessHeap());
    LONG status = 0;
    if (!probe) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    } else if (SUCCEEDED(hr = examination.Prepare())) {
      if (reader != nullptr) reader->Prepare();
      if (!snapshot.Take(&status)) {
        hr = FromStatus(status);
      } else if (reader != nullptr && !reader->Take(snapshot)) {
        hr = E_OUTOFMEMORY;
      } else {
        const USHORT fileType = FindOwnHandleType(snapshot, probe.get());
        hr = fileType == 0 ? HRESULT_FROM_NT(kStatusObjectTypeMismatch)
                           : examination.Examine(snapshot, fileType, probe.get());
      }
    }
  }
  return hr;
}

}  // namespace survey
}  // namespace corvane
