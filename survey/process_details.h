// Who the processes of a result are, for a person: start time, parent,
// flags, user, application name and type, and the services they host. Read
// once per run for the processes that use the scope; a detail that cannot be
// read stays empty, and reading never fails the run.
#ifndef CORVANE_SURVEY_PROCESS_DETAILS_H_
#define CORVANE_SURVEY_PROCESS_DETAILS_H_

#include <windows.h>

#include <cstddef>

#include "base/wide_text.h"
#include "survey/progress.h"
#include "survey/run_processes.h"

namespace corvane {
namespace survey {

class Worker;

struct ProcessDetail {
  DWORD pid = 0;
  FILETIME start = {0, 0};
  DWORD parent = 0;
  DWORD session = 0;
  bool identityKnown = false;  // start, parent and session were read
  DWORD appType = 0;           // CORVANE_APP_*
  DWORD flags = 0;             // CORVANE_PROCESS_*
  DWORD flagsKnown = 0;
  WideString appName;   // empty: the result falls back to the image name
  WideString userName;  // DOMAIN\user, or empty
  Array<WideString> serviceNames;
  Array<WideString> serviceDisplayNames;  // parallel
};

class ProcessDetails {
 public:
  ProcessDetails() = default;
  ProcessDetails(const ProcessDetails&) = delete;
  ProcessDetails& operator=(const ProcessDetails&) = delete;
  ~ProcessDetails();

  // Reads the details of `count` processes (`pids`, sorted), through the
  // handles that `processes` holds for the run. `timeoutMs` bounds each read
  // of an image file; `*progress` is ticked while they are awaited, and a
  // cancel ends the reading (progress->cancelled() then holds). Call with
  // the run's privilege enabled. The image files are read on `worker` when
  // it is ready for them (Worker::Ready), else on a worker started here
  // (`worker` itself when given; its owner ends it). False only when memory
  // ran out.
  bool Read(const DWORD* pids, std::size_t count, const RunProcesses& processes, DWORD timeoutMs,
            Progress* progress, Worker* worker = nullptr);

  // The detail of `pid`, or null.
  const ProcessDetail* Find(DWORD pid) const;

 private:
  ProcessDetail* items_ = nullptr;  // sorted by pid
  std::size_t count_ = 0;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_PROCESS_DETAILS_H_
