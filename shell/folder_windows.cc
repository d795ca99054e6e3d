#include "shell/folder_windows.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shlobj.h>

#include <cstring>

#include "base/unique_resource.h"
#include "shell/shell_ids.h"

namespace corvane {
namespace {

static_assert(kAnyServer == 0x17, "class context of the window collection");

// Follows one window down to the folder its active view shows and appends
// that folder's path. A step that answers success with a null pointer ends
// the window like a failed step (the collection may live in another process,
// and its answers are checked, not trusted). References are released newest first when the holders
// go, each only when it was obtained.
void AppendWindowFolder(IDispatch* window, PathArray* folders) {
  ComPtr<IWebBrowserApp> browserApp;
  if (FAILED(window->QueryInterface(kIidWebBrowserApp, browserApp.putVoid())) || !browserApp) {
    return;
  }
  ComPtr<IServiceProvider> services;
  if (FAILED(browserApp->QueryInterface(kIidServiceProvider, services.putVoid())) || !services) {
    return;
  }
  ComPtr<IShellBrowser> browser;
  if (FAILED(services->QueryService(kSidTopLevelBrowser, kIidShellBrowser, browser.putVoid())) ||
      !browser) {
    return;
  }
  ComPtr<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.put())) || !view) return;
  ComPtr<IFolderView> folderView;
  if (FAILED(view->QueryInterface(kIidFolderView, folderView.putVoid())) || !folderView) return;
  ComPtr<IPersistFolder2> folder;
  if (FAILED(folderView->GetFolder(kIidPersistFolder2, folder.putVoid())) || !folder) return;
  LPITEMIDLIST rawList = nullptr;
  const HRESULT got = folder->GetCurFolder(&rawList);
  UniqueCoTaskMem list(rawList);
  if (FAILED(got) || !list) return;
  char path[MAX_PATH];
  std::memset(path, 0, sizeof path);
  if (!SHGetPathFromIDListA(static_cast<LPCITEMIDLIST>(list.get()), path)) return;
  path[MAX_PATH - 1] = '\0';
  folders->Append(path);
}

}  // namespace

int EnumShellFolderWindows(PathArray* folders) {
  CoInitialize(nullptr);
  ComPtr<IShellWindows> windows;
  if (FAILED(CoCreateInstance(kClsidShellWindows, nullptr, kAnyServer, kIidShellWindows,
                              windows.putVoid()))) {
    return 1;
  }
  for (LONG index = 0;; ++index) {
    VARIANT at;
    VariantInit(&at);
    at.vt = VT_I4;
    at.lVal = index;
    ComPtr<IDispatch> window;
    if (windows->Item(at, window.put()) != S_OK) break;
    if (window) AppendWindowFolder(window.get(), folders);
    if (folders->failed()) break;
  }
  return 1;
}

}  // namespace corvane
