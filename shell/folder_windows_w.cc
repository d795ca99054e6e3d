#include "shell/folder_windows_w.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shlobj.h>

#include <cstdlib>
#include <cwchar>

#include "base/unique_resource.h"

namespace corvane {
namespace {

// {9BA05972-F6A8-11CF-A442-00A0C90A8F39}
constexpr CLSID kClsidShellWindows = {
    0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
// {85CB6900-4D95-11CF-960C-0080C7F4EE85}
constexpr IID kIidShellWindows = {
    0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};
// {0002DF05-0000-0000-C000-000000000046}
constexpr IID kIidWebBrowserApp = {
    0x0002DF05, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {6D5140C1-7436-11CE-8034-00AA006009FA}
constexpr IID kIidServiceProvider = {
    0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
// {4C96BE40-915C-11CF-99D3-00AA004AE837}
constexpr GUID kSidTopLevelBrowser = {
    0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};
// {000214E2-0000-0000-C000-000000000046}
constexpr IID kIidShellBrowser = {
    0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {CDE725B0-CCC9-4519-917E-325D72FAB4CE}
constexpr IID kIidFolderView = {
    0xCDE725B0, 0xCCC9, 0x4519, {0x91, 0x7E, 0x32, 0x5D, 0x72, 0xFA, 0xB4, 0xCE}};
// {1AC3D9F0-175C-11D1-95BE-00609797EA4F}
constexpr IID kIidPersistFolder2 = {
    0x1AC3D9F0, 0x175C, 0x11D1, {0x95, 0xBE, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x4F}};

constexpr DWORD kAnyServer =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// A file-system path has at most this many units (and its terminator).
constexpr DWORD kPathUnits = 32768;
constexpr LONG kMostWindows = 65536;

// Follows one window down to the folder its active view shows and appends
// that folder's path. A step that answers success but hands out no object
// ends the window's walk like a failed one (the collection may live in
// another process, whose answers are not ours to trust). False when the
// array could not grow.
bool AppendWindowFolder(IDispatch* window, wchar_t* path, WideArray* folders) {
  ComPtr<IWebBrowserApp> browserApp;
  if (FAILED(window->QueryInterface(kIidWebBrowserApp, browserApp.put_void())) || !browserApp) {
    return true;
  }
  ComPtr<IServiceProvider> services;
  if (FAILED(browserApp->QueryInterface(kIidServiceProvider, services.put_void())) || !services) {
    return true;
  }
  ComPtr<IShellBrowser> browser;
  if (FAILED(services->QueryService(kSidTopLevelBrowser, kIidShellBrowser, browser.put_void())) ||
      !browser) {
    return true;
  }
  ComPtr<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.put())) || !view) return true;
  ComPtr<IFolderView> folderView;
  if (FAILED(view->QueryInterface(kIidFolderView, folderView.put_void())) || !folderView) {
    return true;
  }
  ComPtr<IPersistFolder2> folder;
  if (FAILED(folderView->GetFolder(kIidPersistFolder2, folder.put_void())) || !folder) {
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
  return folders->Append(path, std::wcslen(path));
}

}  // namespace

bool EnumShellFolderWindowsW(WideArray* folders) {
  ComPtr<IShellWindows> windows;
  if (FAILED(CoCreateInstance(kClsidShellWindows, nullptr, kAnyServer, kIidShellWindows,
                              windows.put_void())) ||
      !windows) {
    return true;
  }
  wchar_t* path = static_cast<wchar_t*>(std::malloc(kPathUnits * sizeof(wchar_t)));
  if (path == nullptr) return false;
  bool grown = true;
  // A collection that never answers S_FALSE would keep the walk's thread
  // busy for good; no desktop shows this many windows.
  for (LONG index = 0; grown && index < kMostWindows; ++index) {
    VARIANT at;
    VariantInit(&at);
    at.vt = VT_I4;
    at.lVal = index;
    ComPtr<IDispatch> window;
    if (windows->Item(at, window.put()) != S_OK) break;
    if (window) grown = AppendWindowFolder(window.get(), path, folders);
  }
  std::free(path);
  return grown;
}

}  // namespace corvane
