#include "survey/folder_walk.h"

#include <objbase.h>

#include "base/module_thread.h"
#include "base/thread_error_mode.h"
#include "base/plain_new.h"
#include "shell/folder_windows_w.h"

namespace corvane {
namespace survey {

// Shared by the walk's thread and the FolderWalk that started it; the last
// of the two to let go frees it.
struct FolderWalk::Shared {
  LONG references = 2;
  HMODULE module = nullptr;  // the thread's reference to this module
  Array<WideString> folders;
  bool failed = false;
};

namespace {

void Release(FolderWalk::Shared* shared) {
  if (InterlockedDecrement(&shared->references) == 0) DeleteObject(shared);
}

DWORD WINAPI WalkThread(void* parameter) {
  auto* shared = static_cast<FolderWalk::Shared*>(parameter);
  {
    // A window may show a folder on media that has been pulled.
    NoCriticalErrorBoxes noBoxes;
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
      if (!EnumShellFolderWindowsW(&shared->folders)) shared->failed = true;
      CoUninitialize();
    }
  }
  // Without COM there is no collection to ask, and so no folder window.
  HMODULE module = shared->module;
  Release(shared);
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

FolderWalk::~FolderWalk() {
  thread_.reset();
  if (shared_ != nullptr) Release(shared_);
}

HRESULT FolderWalk::Start() {
  auto* shared = NewObject<Shared>();
  if (shared == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = StartModuleThread(&WalkThread, shared, 0, &shared->module, &thread_);
  if (FAILED(hr)) {
    DeleteObject(shared);
    return hr;
  }
  shared_ = shared;
  return S_OK;
}

void FolderWalk::GiveUp() { thread_.reset(); }

bool FolderWalk::Wait(DWORD ms) {
  return thread_ && WaitForSingleObject(thread_.get(), ms) == WAIT_OBJECT_0;
}

const Array<WideString>* FolderWalk::folders() const {
  return shared_ != nullptr ? &shared_->folders : nullptr;
}

bool FolderWalk::failed() const { return shared_ == nullptr || shared_->failed; }

}  // namespace survey
}  // namespace corvane
