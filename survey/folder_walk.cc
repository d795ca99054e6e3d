#include "survey/folder_walk.h"

#include <objbase.h>

#include "base/plain_new.h"
#include "base/unique_resource.h"

#include "shell/folder_windows_w.h"

namespace corvane {
namespace survey {

// Shared by the walk's thread and the FolderWalk that started it; the last
// of the two to let go frees it.
struct FolderWalk::Shared {
  LONG references = 2;
  HMODULE module = nullptr;  // the thread's reference to this module
  WideArray folders;
  bool failed = false;
};

namespace {

void Release(FolderWalk::Shared* shared) {
  if (InterlockedDecrement(&shared->references) == 0) DeleteObject(shared);
}

DWORD WINAPI WalkThread(void* parameter) {
  auto* shared = static_cast<FolderWalk::Shared*>(parameter);
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    if (!EnumShellFolderWindowsW(&shared->folders)) shared->failed = true;
    CoUninitialize();
  }
  // Without COM there is no collection to ask, and so no folder window.
  HMODULE module = shared->module;
  Release(shared);
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

FolderWalk::~FolderWalk() {
  if (thread_ != nullptr) CloseHandle(thread_);
  if (shared_ != nullptr) Release(shared_);
}

HRESULT FolderWalk::Start() {
  auto* shared = NewObject<Shared>();
  if (shared == nullptr) return E_OUTOFMEMORY;
  // The thread's module reference, handed over once the thread runs.
  UniqueModule pin;
  HANDLE thread = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&WalkThread), pin.put())) {
    shared->module = pin.get();
    thread = CreateThread(nullptr, 0, &WalkThread, shared, 0, nullptr);
  }
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    pin.reset();
    DeleteObject(shared);
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_SUCCESS) {
      return E_OUTOFMEMORY;
    }
    return HRESULT_FROM_WIN32(error);
  }
  pin.release();
  shared_ = shared;
  thread_ = thread;
  return S_OK;
}

void FolderWalk::GiveUp() {
  if (thread_ != nullptr) CloseHandle(thread_);
  thread_ = nullptr;
}

bool FolderWalk::Wait(DWORD ms) {
  return thread_ != nullptr && WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0;
}

const WideArray* FolderWalk::folders() const {
  return shared_ != nullptr ? &shared_->folders : nullptr;
}

bool FolderWalk::failed() const { return shared_ == nullptr || shared_->failed; }

}  // namespace survey
}  // namespace corvane
