// The shell's folder windows, walked on a library thread in the
// multithreaded apartment, so that the host thread's COM state is never
// touched and a collection that hangs cannot hold the survey.
#ifndef CORVANE_SURVEY_FOLDER_WALK_H_
#define CORVANE_SURVEY_FOLDER_WALK_H_

#include <windows.h>

#include "base/wide_text.h"

namespace corvane {
namespace survey {

class FolderWalk {
 public:
  FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  // A walk still running is given up: its thread frees its own state and
  // the module reference it holds when it ends.
  ~FolderWalk();

  // Starts the walk. False when no thread could be started or memory ran out.
  bool Start();
  // Waits at most `ms`; true once the walk has finished.
  bool Wait(DWORD ms);
  // After Wait gave true: the folders (drive-letter paths as the shell gives
  // them), and whether the walk ran out of memory.
  const WideArray* folders() const;
  bool failed() const;

 private:
  struct Shared;
  Shared* shared_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_FOLDER_WALK_H_
