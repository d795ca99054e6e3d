// The shell's folder windows, walked on a library thread in the
// multithreaded apartment (CoInitializeEx there, undone there), so that the
// host thread's COM state is never touched, a single-threaded host thread
// pumps no messages inside the call, and a collection that hangs cannot hold
// the survey. Not thread-safe: one thread drives one walk.
#ifndef CORVANE_SURVEY_FOLDER_WALK_H_
#define CORVANE_SURVEY_FOLDER_WALK_H_

#include <windows.h>

#include "base/unique_resource.h"
#include "base/wide_text.h"

namespace corvane {
namespace survey {

class FolderWalk {
 public:
  FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  // A walk still running is given up, never ended by force: its thread
  // frees the state it shares with this object and the module reference it
  // holds when it ends (a collection that never answers keeps it waiting).
  ~FolderWalk();

  // Starts the walk on a thread of its own, with SEM_FAILCRITICALERRORS in
  // its error mode while it walks (a window may show a folder on media that
  // has been pulled: no "no disk" box to wait in), which holds a reference to this
  // module (taken before CreateThread) and ends through
  // FreeLibraryAndExitThread, so that the module stays loaded while it runs
  // and a host may unload it as soon as the thread is gone. S_OK;
  // E_OUTOFMEMORY; or the HRESULT of CreateThread's error.
  HRESULT Start();
  // Waits at most `ms`; true once the walk has finished (its thread ended).
  // False at once after GiveUp, or when no walk was started.
  bool Wait(DWORD ms);
  // Lets the thread go: what it finds is no longer awaited.
  void GiveUp();
  // After Wait gave true: the folders (file-system paths as the shell gives
  // them), and whether the walk ran out of memory.
  const Array<WideString>* folders() const;
  bool failed() const;

  struct Shared;  // what the walk's thread shares with this object

 private:
  Shared* shared_ = nullptr;
  UniqueHandle thread_;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_FOLDER_WALK_H_
