#include "survey/process_details.h"

#include <wtsapi32.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "include/corvane.h"
#include "process/process_identity.h"
#include "survey/process_flags.h"
#include "survey/service_list.h"
#include "survey/version_resource.h"
#include "survey/window_list.h"
#include "survey/worker.h"
#include "survey/worker_wait.h"

namespace corvane {
namespace survey {

namespace {

ProcessDetail* FindIn(ProcessDetail* items, std::size_t count, DWORD pid) {
  ProcessDetail* end = items + count;
  ProcessDetail* at = std::lower_bound(
      items, end, pid, [](const ProcessDetail& d, DWORD value) { return d.pid < value; });
  return at != end && at->pid == pid ? at : nullptr;
}

// The account of each process whose token could not be read, from the
// terminal services' process list, which needs no open of the process (its
// level 0 is that of WTSEnumerateProcessesExW's; level 1 adds nothing the
// result carries). Asked only when needed: Wine 8 keeps a heap block of
// every answer. False only when memory ran out.
bool ReadUsers(ProcessDetail* items, std::size_t count) {
  bool needed = false;
  for (std::size_t i = 0; i < count && !needed; ++i) needed = items[i].userName.empty();
  if (!needed) return true;
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD listed = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &listed)) return true;
  bool fine = true;
  for (DWORD i = 0; i < listed && fine; ++i) {
    ProcessDetail* detail = FindIn(items, count, list[i].ProcessId);
    if (detail == nullptr || !detail->userName.empty() || list[i].pUserSid == nullptr ||
        !IsValidSid(list[i].pUserSid)) {
      continue;
    }
    WideString name;
    bool outOfMemory = false;
    if (AccountName(list[i].pUserSid, &name, &outOfMemory)
            ? !detail->userName.Assign(name.c_str(), name.size())
            : outOfMemory) {
      fine = false;
    }
  }
  WTSFreeMemory(list);
  return fine;
}

// Whether any of the processes may host a service. The service control
// manager (services.exe) starts every service process, and a process that
// it did not start cannot run as one (StartServiceCtrlDispatcherW fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT); the manager runs as long as the
// system, so a parent that has ended was not the manager. Without the
// snapshot, or a process's parent, the manager is asked.
bool MayHostServices(const ProcessDetail* items, std::size_t count,
                     const ProcessSnapshot& snapshot) {
  if (!snapshot.available()) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if (!items[i].identityKnown) return true;
    const ProcessEntry* parent = snapshot.Find(items[i].parent);
    const ProcessEntry* self = snapshot.Find(items[i].pid);
    if ((parent != nullptr && parent->serviceManager) ||
        (self != nullptr && self->serviceManager)) {
      return true;
    }
  }
  return false;
}

// The application names from the images' version resources, each read on
// a watched worker bounded by `timeoutMs`. The image paths come through the
// handles that the run holds.
void ReadAppNames(ProcessDetail* items, std::size_t count, const RunProcesses& processes,
                  DWORD timeoutMs, Progress* progress, WORD* subsystems, Worker* given) {
  Worker own;
  Worker& worker = given != nullptr ? *given : own;
  if (!worker.Ready(sizeof(VersionJob), timeoutMs) &&
      FAILED(worker.Start(sizeof(VersionJob), timeoutMs))) {
    return;
  }
  const LANGID language = GetUserDefaultUILanguage();
  WideString image;
  for (std::size_t i = 0; i < count; ++i) {
    RunProcesses::Known known;
    if (!processes.Find(items[i].pid, &known) || known.process == nullptr) continue;
    if (!QueryProcessImagePathW(known.process, &image) || image.size() >= kVersionPathUnits) {
      continue;
    }
    VersionJob* job = static_cast<VersionJob*>(worker.area());
    wmemcpy(job->path, image.c_str(), image.size() + 1);
    job->language = language;
    job->file = nullptr;
    worker.Post(&ReadFileDescription);
    // Each query is bounded by the worker's watchdog, and the job does
    // nothing else that can wait, so it is awaited to its end.
    bool cancelled = false;
    const Worker::WaitResult result = AwaitJob(&worker, progress, &cancelled);
    job = static_cast<VersionJob*>(worker.area());
    if (cancelled) {
      if (job->file != nullptr) CloseHandle(job->file);
      job->file = nullptr;
      return;
    }
    if (result != Worker::kDone) {
      if (job->file != nullptr) CloseHandle(job->file);
      job->file = nullptr;
      if (FAILED(worker.Restart())) return;
      continue;
    }
    if (job->file != nullptr) CloseHandle(job->file);
    job->file = nullptr;
    subsystems[i] = job->subsystem;
    if (job->description[0] != 0 && !items[i].appName.Assign(job->description)) return;
  }
}

}  // namespace

ProcessDetails::~ProcessDetails() {
  for (std::size_t i = 0; i < count_; ++i) items_[i].~ProcessDetail();
  std::free(items_);
}

bool ProcessDetails::Read(const DWORD* pids, std::size_t count, const RunProcesses& processes,
                          DWORD timeoutMs, Progress* progress, Worker* worker) {
  if (count == 0) return true;
  items_ = static_cast<ProcessDetail*>(std::malloc(count * sizeof(ProcessDetail)));
  if (items_ == nullptr) return false;
  DWORD ownSession = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &ownSession);
  for (std::size_t i = 0; i < count; ++i) {
    ProcessDetail* detail = new (&items_[count_++]) ProcessDetail();
    detail->pid = pids[i];
    RunProcesses::Known known;
    const bool held = processes.Find(pids[i], &known);
    const ProcessEntry* listed = processes.snapshot().Find(pids[i]);
    if (held && known.identityKnown) {
      detail->start = known.identity.start;
      detail->parent = known.identity.parent;
      detail->session = known.identity.session;
      detail->identityKnown = true;
    } else if (!held && listed != nullptr) {
      detail->start = listed->start;
      detail->parent = listed->parent;
      detail->session = listed->session;
      detail->identityKnown = true;
    }
    if (detail->identityKnown) {
      detail->flagsKnown |= CORVANE_PROCESS_OTHER_SESSION;
      if (detail->session != ownSession) detail->flags |= CORVANE_PROCESS_OTHER_SESSION;
    }
  }
  for (std::size_t i = 0; i < count_; ++i) {
    RunProcesses::Known known;
    if (processes.Find(items_[i].pid, &known) && known.process != nullptr &&
        !ReadProcessFlags(known.process, &items_[i])) {
      return false;
    }
  }
  // Under Wine asking the manager costs about 5 ms (a pipe, a thread of its
  // own and three calls).
  if (MayHostServices(items_, count_, processes.snapshot()) && !ReadServices(items_, count_)) {
    return false;
  }
  if (!ReadUsers(items_, count_)) return false;
  WindowFacts* windows = static_cast<WindowFacts*>(std::malloc(count_ * sizeof(WindowFacts)));
  WORD* subsystems = static_cast<WORD*>(std::calloc(count_, sizeof(WORD)));
  struct Owner {
    WindowFacts* windows;
    WORD* subsystems;
    std::size_t count;
    ~Owner() {
      if (windows != nullptr) {
        for (std::size_t i = 0; i < count; ++i) windows[i].~WindowFacts();
      }
      std::free(windows);
      std::free(subsystems);
    }
  } owner{windows, subsystems, 0};
  if (windows == nullptr || subsystems == nullptr) return false;
  for (std::size_t i = 0; i < count_; ++i) new (&windows[i]) WindowFacts();
  owner.count = count_;
  if (!ReadWindows(items_, count_, windows)) return false;
  ReadAppNames(items_, count_, processes, timeoutMs, progress, subsystems, worker);
  for (std::size_t i = 0; i < count_; ++i) {
    ProcessDetail& detail = items_[i];
    if (detail.appName.empty() && !windows[i].mainTitle.empty() &&
        !detail.appName.Assign(windows[i].mainTitle.c_str(), windows[i].mainTitle.size())) {
      return false;
    }
    // The restart manager's order of kinds.
    if (detail.flags & CORVANE_PROCESS_CRITICAL) {
      detail.appType = CORVANE_APP_CRITICAL;
    } else if (detail.serviceNames.size() != 0) {
      detail.appType = CORVANE_APP_SERVICE;
    } else if (windows[i].shell) {
      detail.appType = CORVANE_APP_SHELL;
    } else if (windows[i].mainWindow) {
      detail.appType = CORVANE_APP_MAIN_WINDOW;
    } else if (windows[i].anyWindow) {
      detail.appType = CORVANE_APP_OTHER_WINDOW;
    } else if (subsystems[i] == IMAGE_SUBSYSTEM_WINDOWS_CUI) {
      detail.appType = CORVANE_APP_CONSOLE;
    }
  }
  return true;
}

const ProcessDetail* ProcessDetails::Find(DWORD pid) const {
  const ProcessDetail* end = items_ + count_;
  const ProcessDetail* at =
      std::lower_bound(static_cast<const ProcessDetail*>(items_), end, pid,
                       [](const ProcessDetail& d, DWORD value) { return d.pid < value; });
  return at != end && at->pid == pid ? at : nullptr;
}

}  // namespace survey
}  // namespace corvane
