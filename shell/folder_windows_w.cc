#include "shell/folder_windows_w.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shlobj.h>

#include <cstdlib>
#include <cwchar>

#include "base/unique_resource.h"
#include "shell/shell_ids.h"

namespace corvane {
namespace {

// A file-system path has at most this many units (and its terminator).
constexpr DWORD kPathUnits = 32768;
constexpr LONG kMostWindows = 65536;

// Follows one window down to the folder its active view shows and hands its
// path to `visit`. A step that answers success but hands out no object
// ends the window's walk like a failed one (the collection may live in
// another process, whose answers are not ours to trust). False when `visit`
// said to stop.
bool VisitWindowFolder(IDispatch* window, wchar_t* path, FolderVisitor visit, void* context) {
  ComPtr<IWebBrowserApp> browserApp;
  if (FAILED(window->QueryInterface(kIidWebBrowserApp, browserApp.putVoid())) || !browserApp) {
    return true;
  }
  ComPtr<IServiceProvider> services;
  if (FAILED(browserApp->QueryInterface(kIidServiceProvider, services.putVoid())) || !services) {
    return true;
  }
  ComPtr<IShellBrowser> browser;
  if (FAILED(services->QueryService(kSidTopLevelBrowser, kIidShellBrowser, browser.putVoid())) ||
      !browser) {
    return true;
  }
  ComPtr<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.put())) || !view) return true;
  ComPtr<IFolderView> folderView;
  if (FAILED(view->QueryInterface(kIidFolderView, folderView.putVoid())) || !folderView) {
    return true;
  }
  ComPtr<IPersistFolder2> folder;
  if (FAILED(folderView->GetFolder(kIidPersistFolder2, folder.putVoid())) || !folder) {
    return true;
  }
  LPITEMIDLIST rawList = nullptr;
  const HRESULT got = folder->GetCurFolder(&rawList);
  UniqueCoTaskMem list(rawList);
  if (FAILED(got) || !list) return true;
  path[0] = L'\0';
  if (!SHGetPathFromIDListEx(static_cast<LPCITEMIDLIST>(list.get()), path, kPathUnits,
                             GPFIDL_DEFAULT)) {
    return true;  // a folder without a file-system path
  }
  path[kPathUnits - 1] = L'\0';
  if (path[0] == L'\0') return true;
  return visit(browserApp.get(), path, std::wcslen(path), context);
}

bool AppendFolder(IWebBrowserApp*, const wchar_t* path, std::size_t length, void* context) {
  return AppendText(static_cast<Array<WideString>*>(context), path, length);
}

}  // namespace

bool VisitShellFolderWindowsW(FolderVisitor visit, void* context) {
  ComPtr<IShellWindows> windows;
  if (FAILED(CoCreateInstance(kClsidShellWindows, nullptr, kAnyServer, kIidShellWindows,
                              windows.putVoid())) ||
      !windows) {
    return true;
  }
  wchar_t* path = static_cast<wchar_t*>(std::malloc(kPathUnits * sizeof(wchar_t)));
  if (path == nullptr) return false;
  bool going = true;
  // A collection that never answers S_FALSE would keep the walk's thread
  // busy for good; no desktop shows this many windows.
  for (LONG index = 0; going && index < kMostWindows; ++index) {
    VARIANT at;
    VariantInit(&at);
    at.vt = VT_I4;
    at.lVal = index;
    ComPtr<IDispatch> window;
    if (windows->Item(at, window.put()) != S_OK) break;
    if (window) going = VisitWindowFolder(window.get(), path, visit, context);
  }
  std::free(path);
  return going;
}

bool EnumShellFolderWindowsW(Array<WideString>* folders) {
  return VisitShellFolderWindowsW(&AppendFolder, folders);
}

}  // namespace corvane
