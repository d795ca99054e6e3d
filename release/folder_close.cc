/*
 * Finds shell folder windows that lie in the scope of a path and, if asked, closes them, on a
 * separate thread so that a hanging window cannot hold the caller beyond its wait.
 * CloseFolderWindows passes the request in a Shared object, the thread writes its findings there,
 * and the caller copies them out only after the thread has ended. After a timeout the thread runs
 * on by itself with its own reference to Shared.
 */
#include "release/folder_close.h"

#include <objbase.h>
#include <exdisp.h>

#include "base/plain_new.h"
#include "base/unique_resource.h"
#include "shell/folder_windows_w.h"
#include "survey/scope.h"
#include "survey/volume_map.h"

namespace corvane {
namespace release {
namespace {

// Shared by the thread and the caller; the last to let go frees it.
struct Shared {
  // Both references are counted before the thread starts, so neither side can free the object
  // under the other.
  LONG references = 2;
  HMODULE module = nullptr;
  bool close = false;
  WideString path;
  survey::SystemDevices devices;  // before the map that asks it
  survey::VolumeMap volumes;
  TextList folders;
  PodArray<IWebBrowserApp*> windows;  // a reference each, until closed
  PodArray<HRESULT> results;
  bool failed = false;
};

void Release(Shared* shared) {
  if (InterlockedDecrement(&shared->references) == 0) DeleteObject(shared);
}

bool VisitFolder(IWebBrowserApp* window, const wchar_t* path, std::size_t length, void* context) {
  auto* shared = static_cast<Shared*>(context);
  WideString placed;
  const survey::Placement placement = shared->volumes.Place(path, length, &placed);
  // A folder out of scope is passed over with true; false is returned only when memory runs out.
  if (placement != survey::Placement::kInScope) {
    if (placement == survey::Placement::kNoMemory) shared->failed = true;
    return placement != survey::Placement::kNoMemory;
  }
  // Closed after the walk: the collection drops a window as it closes,
  // which would move the next one under the index just asked.
  if (!shared->folders.Append(placed.c_str(), placed.size()) || !shared->windows.Append(window)) {
    shared->failed = true;
    return false;
  }
  // Taken only once the window is stored, so CloseThread has exactly one reference to release for
  // each stored window.
  window->AddRef();
  return true;
}

DWORD WINAPI CloseThread(void* parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  survey::Scope scope;
  if (FAILED(survey::ResolveScope(shared->path.c_str(), &scope)) ||
      !shared->volumes.Build(scope, &shared->devices)) {
    shared->failed = true;
  } else if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    if (!VisitShellFolderWindowsW(&VisitFolder, shared)) shared->failed = true;
    for (std::size_t i = 0; i < shared->windows.size(); ++i) {
      IWebBrowserApp* window = shared->windows[i];
      // Without close the windows are only listed, each with S_OK as its result.
      const HRESULT hr = shared->close ? window->Quit() : S_OK;
      window->Release();
      if (!shared->results.Append(hr)) shared->failed = true;
    }
    // The pointers were released in the loop and must not be used again; all of this has to
    // precede CoUninitialize.
    shared->windows.Clear();
    CoUninitialize();
  }
  // Copied out first, because Release may free the object that holds it.
  HMODULE module = shared->module;
  Release(shared);
  // Drops the module reference and ends the thread in one call, since a plain FreeLibrary could
  // unload the code it returns to.
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

HRESULT CloseFolderWindows(const wchar_t* path, bool close, DWORD waitMs, FolderClosing* out) {
  auto* shared = NewObject<Shared>();
  if (shared == nullptr) return E_OUTOFMEMORY;
  shared->close = close;
  if (!shared->path.Assign(path)) {
    DeleteObject(shared);
    return E_OUTOFMEMORY;
  }
  UniqueModule pin;
  HANDLE thread = nullptr;
  // Adds a reference to the module containing CloseThread, so that it stays loaded while the
  // thread runs, even after a timeout.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&CloseThread), pin.put())) {
    shared->module = pin.get();
    thread = CreateThread(nullptr, 0, &CloseThread, shared, 0, nullptr);
  }
  if (thread == nullptr) {
    // Read before the cleanup, whose calls could change it.
    const DWORD error = GetLastError();
    pin.reset();
    // No thread exists to share the object, so it is deleted outright instead of through the
    // count.
    DeleteObject(shared);
    return error == 0 || error == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY
                                                          : HRESULT_FROM_WIN32(error);
  }
  // From here the thread owns the module reference and gives it up as it exits.
  pin.release();
  UniqueHandle owned(thread);
  // On a timeout the shared lists are left unread, as the thread may still be writing them.
  if (WaitForSingleObject(thread, waitMs) != WAIT_OBJECT_0) {
    out->timedOut = true;
  } else {
    out->failed = shared->failed;
    for (std::size_t i = 0; i < shared->results.size(); ++i) {
      const WideString& folder = shared->folders.at(i);
      if (!out->folders.Append(folder.c_str(), folder.size()) ||
          !out->results.Append(shared->results[i])) {
        // Keeps the entries copied so far; the call still returns S_OK, so the caller has to look
        // at failed and timedOut.
        out->failed = true;
        break;
      }
    }
  }
  Release(shared);
  return S_OK;
}

}  // namespace release
}  // namespace corvane
