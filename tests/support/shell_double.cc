/*
 * Stands in for the shell's list of open windows, so that code walking from that list down to each
 * window's folder meets scripted objects. A class factory registered with COM hands out the
 * collection; from there each fake window is a chain of window, browser application, service
 * provider, browser, shell view, folder view and folder objects. Every link asks the shared State
 * which result to give at its step, and logs its references there. Frees made through the patched
 * CoTaskMemFree import are logged too, to be matched against the item identifier lists handed out.
 * The replacement function finds the State through globals, so one double may exist at a time.
 */
#include "tests/support/shell_double.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "gtest/gtest.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"

namespace corvane_test {
namespace {

// The platform's published identifiers, spelt out here so that the double
// does not share the library's constants.
constexpr CLSID kClsidShellWindows = {
    0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
constexpr IID kIidShellWindows = {
    0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};
constexpr IID kIidWebBrowserApp = {
    0x0002DF05, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidServiceProvider = {
    0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
// A service identifier, not an interface: QueryService compares it with its first argument and
// kIidShellBrowser with its second.
constexpr GUID kSidTopLevelBrowser = {
    0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};
constexpr IID kIidShellBrowser = {
    0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidShellView = {
    0x000214E3, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidFolderView = {
    0xCDE725B0, 0xCCC9, 0x4519, {0x91, 0x7E, 0x32, 0x5D, 0x72, 0xFA, 0xB4, 0xCE}};
constexpr IID kIidPersistFolder2 = {
    0x1AC3D9F0, 0x175C, 0x11D1, {0x95, 0xBE, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x4F}};
constexpr IID kIidPersistFolder = {
    0x000214EA, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidPersist = {
    0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Interfaces with every method but IUnknown's answering E_NOTIMPL; the
// objects below override what the walk calls.
class DispatchStub : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
};

// Still abstract: the three IUnknown methods come from Counted, which is laid over each stub. Quit
// is the one method here that BrowserAppObject overrides, so a walk that asks for a location, a
// name or a window handle gets E_NOTIMPL.
class WebBrowserAppStub : public IWebBrowserApp {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoHome() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoSearch() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Navigate(BSTR, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Refresh2(VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Application(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Parent(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Container(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Document(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TopLevelContainer(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Type(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Left(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Left(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Top(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Top(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Width(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Width(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Height(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Height(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocationName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocationURL(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Busy(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Quit() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClientToWindow(int*, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HWND(SHANDLE_PTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FullName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusBar(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusText(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusText(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ToolBar(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ToolBar(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_MenuBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_MenuBar(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FullScreen(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_FullScreen(VARIANT_BOOL) override { return E_NOTIMPL; }
};

// Item is left pure, so the collection has to supply it.
class ShellWindowsStub : public IShellWindows {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  // CollectionObject does not override this, so a caller cannot learn the number of windows and
  // has to step through Item until no window comes back.
  HRESULT STDMETHODCALLTYPE get_Count(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Register(IDispatch*, LONG, int, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterPending(LONG, VARIANT*, VARIANT*, int, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Revoke(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnNavigate(LONG, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnActivated(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindWindowSW(VARIANT*, VARIANT*, int, LONG*, int,
                                         IDispatch**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OnCreated(LONG, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessAttachDetach(VARIANT_BOOL) override { return E_NOTIMPL; }
};

// QueryActiveShellView is left pure for ShellBrowserObject to supply.
class ShellBrowserStub : public IShellBrowser {
 public:
  HRESULT STDMETHODCALLTYPE GetWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InsertMenusSB(HMENU, LPOLEMENUGROUPWIDTHS) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetMenuSB(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveMenusSB(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusTextSB(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableModelessSB(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAcceleratorSB(MSG*, WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BrowseObject(PCUIDLIST_RELATIVE, UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetViewStateStream(DWORD, IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetControlWindow(UINT, HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SendControlMsg(UINT, UINT, WPARAM, LPARAM, LRESULT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OnViewWindowActive(IShellView*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetToolbarItems(LPTBBUTTONSB, UINT, UINT) override { return E_NOTIMPL; }
};

class ShellViewStub : public IShellView {
 public:
  HRESULT STDMETHODCALLTYPE GetWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableModeless(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UIActivate(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateViewWindow(IShellView*, LPCFOLDERSETTINGS, IShellBrowser*, RECT*,
                                             HWND*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DestroyViewWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentInfo(LPFOLDERSETTINGS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddPropertySheetPages(DWORD, LPFNSVADDPROPSHEETPAGE, LPARAM) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SaveViewState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectItem(PCUITEMID_CHILD, SVSIF) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemObject(UINT, REFIID, void**) override { return E_NOTIMPL; }
};

// GetFolder is left pure for FolderViewObject to supply.
class FolderViewStub : public IFolderView {
 public:
  HRESULT STDMETHODCALLTYPE GetCurrentViewMode(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetCurrentViewMode(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Item(int, PITEMID_CHILD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ItemCount(UINT, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Items(UINT, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSelectionMarkedItem(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFocusedItem(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemPosition(PCUITEMID_CHILD, POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSpacing(POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultSpacing(POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAutoArrange() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectItem(int, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectAndPositionItems(UINT, PCUITEMID_CHILD_ARRAY, POINT*,
                                                   DWORD) override {
    return E_NOTIMPL;
  }
};

// GetCurFolder is left pure for FolderObject to supply.
class PersistFolder2Stub : public IPersistFolder2 {
 public:
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
};

}  // namespace

// The record shared by the double and its objects, which keep raw pointers to it. The position of
// a window in `windows` is its number throughout: in `closed`, in `quits`, in the object names and
// in ResultOf.
struct ShellDouble::State {
  std::vector<FakeWindow> windows;
  // Windows closed through IWebBrowserApp::Quit, in order; the collection
  // leaves them out from then on.
  std::vector<size_t> quits;
  // Parallel to `windows`: sized once in the constructor and set by Quit, with no way back to
  // open.
  std::vector<bool> closed;
  // Has an effect only as a failure code; with a success code CreateInstance goes on to the
  // collection.
  HRESULT creationResult = S_OK;
  int creations = 0;
  // The interface asked for in the latest CreateInstance call; all zero until there is one.
  IID requested = {};
  std::vector<ItemCall> itemCalls;
  // Totals over the counted objects, the factory left out. A Release that found no reference is in
  // `releases` as well.
  long addRefs = 0;
  long releases = 0;
  bool overReleased = false;
  // Addresses in the order given out. One address can appear twice, since the allocator may reuse
  // a freed block for a later list.
  std::vector<void*> listsHandedOut;
  std::vector<void*> listsFreed;
  // Owns the counted objects whatever their reference counts say; a count falling to zero destroys
  // nothing.
  std::vector<std::unique_ptr<class CountedObject>> objects;
  // Borrowed from `objects`, whereas the factory below is owned separately and deleted by the
  // destructor.
  IUnknown* collection = nullptr;
  class Factory* factory = nullptr;
  // Meaningful only while `registered` is true.
  DWORD cookie = 0;
  bool registered = false;
  // Also true when COM was already initialised on the thread (S_FALSE), because that call too must
  // be balanced by a CoUninitialize.
  bool comInitialised = false;
  std::unique_ptr<ImportPatch> freePatch;

  // A window has one scripted step, and its other steps succeed. With step kFolder and result
  // E_FAIL, for example, GetFolder fails while kFolderView and kCurFolder both look up S_OK.
  HRESULT ResultOf(size_t window, ShellStep step) const {
    return windows[window].step == step ? windows[window].result : S_OK;
  }

  // Items held back until the gate opens.
  HANDLE itemGate = nullptr;
  // Number of Item calls at the gate at this moment; changed with interlocked operations because
  // the calls may come from several threads.
  LONG itemsWaiting = 0;
  // The multithreaded apartment's registration lives on a thread of its own.
  HANDLE mtaThread = nullptr;
  // Signalled by the destructor to let the registration thread revoke and end.
  HANDLE mtaStop = nullptr;
};

namespace {

// CoTaskMemFree's signature has no room for a context argument, so its replacement reaches the
// current double through these two pointers.
ShellDouble::State* g_state = nullptr;
ImportPatch* g_freePatch = nullptr;

// Logs the block and then really frees it through the original function. A null block is passed on
// but not logged, since freeing null is legal and matches no list.
void WINAPI RecordingCoTaskMemFree(void* block) {
  if (g_state != nullptr && block != nullptr) g_state->listsFreed.push_back(block);
  reinterpret_cast<decltype(&::CoTaskMemFree)>(g_freePatch->original())(block);
}

// Gives `object` out through `out` with `result`: a reference for any
// success code, nothing for a failure code.
HRESULT HandOut(IUnknown* object, HRESULT result, void** out) {
  // Checked before anything else, so a call without an output pointer takes no reference.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (FAILED(result)) return result;
  // Scripts the awkward answer of success with a null pointer, for callers that must check the
  // pointer as well as the result.
  if (result == kNullWithOk) return S_OK;
  // The reference is charged to the object handed out, not to the one that was asked. Querying a
  // window for IWebBrowserApp raises the count of its browser application object.
  object->AddRef();
  *out = object;
  // A success code other than S_OK is passed through unchanged, together with the reference.
  return result;
}

}  // namespace

// Reference bookkeeping shared by every counted object.
class CountedObject {
 public:
  // The name identifies the object in Describe, for example "folder view 0" for the first window.
  CountedObject(ShellDouble::State* state, std::string name)
      : state_(state), name_(std::move(name)) {}
  // Needed because State deletes the objects through CountedObject pointers, and the COM
  // interfaces have no virtual destructor of their own.
  virtual ~CountedObject() = default;
  long refs() const { return refs_; }
  const std::string& name() const { return name_; }

 protected:
  ULONG Add() {
    ++state_->addRefs;
    return static_cast<ULONG>(++refs_);
  }
  // Never deletes the object. A Release at zero sets overReleased and leaves the count at zero, so
  // that it cannot go negative and hide a leak elsewhere in the sum. AddRef followed by two
  // Releases gives addRefs 1, releases 2, refs 0 and overReleased true.
  ULONG Drop() {
    ++state_->releases;
    if (refs_ == 0) {
      state_->overReleased = true;
      return 0;
    }
    return static_cast<ULONG>(--refs_);
  }

  ShellDouble::State* state_;

 private:
  std::string name_;
  // Starts at 0 rather than the usual 1, as the double's ownership is not a reference. What
  // remains here at the end is held by callers.
  long refs_ = 0;
};

namespace {

// An object of interface `Stub` that answers QueryInterface for IUnknown,
// `own` and whatever Answer() adds.
template <typename Stub>
class Counted : public Stub, public CountedObject {
 public:
  // `own` may name only interfaces on the inheritance chain of `Stub`, because the same pointer is
  // handed out for each of them.
  Counted(ShellDouble::State* state, std::string name, std::vector<IID> own)
      : CountedObject(state, std::move(name)), own_(std::move(own)) {}

  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // These requests always succeed and ignore the script; only the step to the next object in the
    // chain can be made to fail.
    if (IsEqualIID(riid, kIidUnknown) || std::any_of(own_.begin(), own_.end(), [&](const IID& iid) {
          return IsEqualIID(riid, iid);
        })) {
      return HandOut(this, S_OK, out);
    }
    HRESULT result = E_NOINTERFACE;
    // The next object is a separate one with its own count and name, so a forgotten Release shows
    // up at the exact link where it happened.
    IUnknown* other = Answer(riid, &result);
    // No object answers this interface, so whatever `result` holds is ignored.
    if (other == nullptr) {
      if (out != nullptr) *out = nullptr;
      return E_NOINTERFACE;
    }
    // With a scripted failure the object is known but not given: HandOut returns the code with a
    // null pointer and takes no reference.
    return HandOut(other, result, out);
  }

 protected:
  // The object that answers `riid` on this one's behalf, with the result it
  // gives; null when there is none.
  virtual IUnknown* Answer(REFIID, HRESULT*) { return nullptr; }

 private:
  std::vector<IID> own_;
};

// The end of the chain. It answers for IPersist and IPersistFolder as well, since IPersistFolder2
// derives from both.
class FolderObject : public Counted<PersistFolder2Stub> {
 public:
  FolderObject(ShellDouble::State* state, size_t window)
      : Counted(state, "folder " + std::to_string(window),
                {kIidPersist, kIidPersistFolder, kIidPersistFolder2}),
        window_(window) {}
  // Does not go through HandOut, because the answer is a memory block the caller must free rather
  // than a counted object. The order of the checks is the same.
  HRESULT STDMETHODCALLTYPE GetCurFolder(PIDLIST_ABSOLUTE* out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const HRESULT result = state_->ResultOf(window_, ShellStep::kCurFolder);
    if (FAILED(result)) return result;
    if (result == kNullWithOk) return S_OK;
    const std::string& folder = state_->windows[window_].folder;
    PIDLIST_ABSOLUTE list = nullptr;
    // An empty folder name stands for the drives folder, a virtual folder without a file system
    // path.
    if (folder.empty()) {
      if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &list))) list = nullptr;
    } else {
      // Gives null for a path the shell cannot resolve, so a scripted folder has to exist when the
      // walk reaches it.
      list = ILCreateFromPathA(folder.c_str());
    }
    // No test scripts this outcome through a step, so it is reported as a test failure rather than
    // left to look like a scripted E_FAIL.
    if (list == nullptr) {
      ADD_FAILURE() << "no item identifier list for \"" << folder << "\"";
      return E_FAIL;
    }
    // Ownership passes to the caller here. listsNotFreed later expects to find this address among
    // the blocks seen by RecordingCoTaskMemFree.
    state_->listsHandedOut.push_back(list);
    *out = list;
    return result;
  }

 private:
  size_t window_;
};

class FolderViewObject : public Counted<FolderViewStub> {
 public:
  FolderViewObject(ShellDouble::State* state, size_t window, IUnknown* folder)
      : Counted(state, "folder view " + std::to_string(window), {kIidFolderView}),
        window_(window),
        folder_(folder) {}
  HRESULT STDMETHODCALLTYPE GetFolder(REFIID riid, void** out) override {
    // Any other interface is refused before the script is consulted, so a wrong request fails even
    // for a window without a scripted failure.
    if (!IsEqualIID(riid, kIidPersistFolder2)) {
      if (out != nullptr) *out = nullptr;
      return E_NOINTERFACE;
    }
    return HandOut(folder_, state_->ResultOf(window_, ShellStep::kFolder), out);
  }

 private:
  size_t window_;
  // Borrowed, like the link to the next object in the classes below; State owns both ends.
  IUnknown* folder_;
};

class ShellViewObject : public Counted<ShellViewStub> {
 public:
  ShellViewObject(ShellDouble::State* state, size_t window, IUnknown* folderView)
      : Counted(state, "shell view " + std::to_string(window), {kIidShellView}),
        window_(window),
        folderView_(folderView) {}

 protected:
  IUnknown* Answer(REFIID riid, HRESULT* result) override {
    // The folder view is reached by querying the shell view, so this step is scripted here and not
    // in a method of its own.
    if (!IsEqualIID(riid, kIidFolderView)) return nullptr;
    *result = state_->ResultOf(window_, ShellStep::kFolderView);
    return folderView_;
  }

 private:
  size_t window_;
  IUnknown* folderView_;
};

class ShellBrowserObject : public Counted<ShellBrowserStub> {
 public:
  ShellBrowserObject(ShellDouble::State* state, size_t window, IShellView* view)
      : Counted(state, "shell browser " + std::to_string(window), {kIidShellBrowser}),
        window_(window),
        view_(view) {}
  HRESULT STDMETHODCALLTYPE QueryActiveShellView(IShellView** out) override {
    return HandOut(view_, state_->ResultOf(window_, ShellStep::kActiveView),
                   reinterpret_cast<void**>(out));
  }

 private:
  size_t window_;
  IShellView* view_;
};

// IServiceProvider adds only QueryService to IUnknown, so it needs no stub.
class ServicesObject : public Counted<IServiceProvider> {
 public:
  ServicesObject(ShellDouble::State* state, size_t window, IUnknown* browser)
      : Counted(state, "service provider " + std::to_string(window), {kIidServiceProvider}),
        window_(window),
        browser_(browser) {}
  HRESULT STDMETHODCALLTYPE QueryService(REFGUID service, REFIID riid, void** out) override {
    // Both identifiers have to match. The right service asked for as IUnknown, for instance, is
    // refused with E_NOINTERFACE.
    if (!IsEqualGUID(service, kSidTopLevelBrowser) || !IsEqualIID(riid, kIidShellBrowser)) {
      if (out != nullptr) *out = nullptr;
      return E_NOINTERFACE;
    }
    return HandOut(browser_, state_->ResultOf(window_, ShellStep::kTopLevelBrowser), out);
  }

 private:
  size_t window_;
  IUnknown* browser_;
};

class BrowserAppObject : public Counted<WebBrowserAppStub> {
 public:
  BrowserAppObject(ShellDouble::State* state, size_t window, IUnknown* services)
      : Counted(state, "web browser app " + std::to_string(window),
                {kIidDispatch, kIidWebBrowserApp}),
        window_(window),
        services_(services) {}
  // Only marks the window closed. The object stays alive and usable for those who hold it, but the
  // collection skips the window from its next lookup on. A second Quit is logged again.
  HRESULT STDMETHODCALLTYPE Quit() override {
    state_->quits.push_back(window_);
    state_->closed[window_] = true;
    return S_OK;
  }

 protected:
  IUnknown* Answer(REFIID riid, HRESULT* result) override {
    if (!IsEqualIID(riid, kIidServiceProvider)) return nullptr;
    *result = state_->ResultOf(window_, ShellStep::kServiceProvider);
    return services_;
  }

 private:
  size_t window_;
  IUnknown* services_;
};

// What the collection gives out: a bare IDispatch that has to be queried for IWebBrowserApp to get
// any further.
class WindowObject : public Counted<DispatchStub> {
 public:
  WindowObject(ShellDouble::State* state, size_t window, IUnknown* browserApp)
      : Counted(state, "window " + std::to_string(window), {kIidDispatch}),
        window_(window),
        browserApp_(browserApp) {}

 protected:
  IUnknown* Answer(REFIID riid, HRESULT* result) override {
    if (!IsEqualIID(riid, kIidWebBrowserApp)) return nullptr;
    *result = state_->ResultOf(window_, ShellStep::kWebBrowserApp);
    return browserApp_;
  }

 private:
  size_t window_;
  IUnknown* browserApp_;
};

class CollectionObject : public Counted<ShellWindowsStub> {
 public:
  // `windows` must be in the order of State::windows, because Item uses one index for both.
  CollectionObject(ShellDouble::State* state, std::vector<IDispatch*> windows)
      : Counted(state, "collection", {kIidDispatch, kIidShellWindows}),
        windows_(std::move(windows)) {}
  HRESULT STDMETHODCALLTYPE Item(VARIANT index, IDispatch** out) override {
    // Raised before the wait, so a test can see through itemWaiting that a call has arrived at a
    // closed gate.
    InterlockedIncrement(&state_->itemsWaiting);
    WaitForSingleObject(state_->itemGate, INFINITE);
    InterlockedDecrement(&state_->itemsWaiting);
    // Logged before the argument checks, so refused calls are recorded too, along with the error
    // mode the calling thread had at that moment.
    state_->itemCalls.push_back({index.vt, index.lVal, GetThreadErrorMode()});
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Only a VT_I4 index is accepted; a VT_I2 one, for example, is answered with E_INVALIDARG.
    if (index.vt != VT_I4) return E_INVALIDARG;
    if (index.lVal < 0) return S_FALSE;
    // The index counts the windows still open.
    size_t window = 0;
    // Closed windows do not advance `open`, so closing one moves the later ones down. With windows
    // 0, 1 and 2 and window 1 closed, index 0 finds window 0, index 1 finds window 2, and index 2
    // runs off the end.
    for (LONG open = -1; window < windows_.size(); ++window) {
      if (!state_->closed[window] && ++open == index.lVal) break;
    }
    // Past the last open window the answer is S_FALSE with a null pointer, the same as for a
    // negative index.
    if (window >= windows_.size()) return S_FALSE;
    const HRESULT result = state_->ResultOf(window, ShellStep::kItem);
    if (result == kNullWithOk) return S_OK;
    // Unlike in HandOut, a success code such as S_FALSE comes without an object here.
    if (result != S_OK) return result;
    return HandOut(windows_[window], S_OK, reinterpret_cast<void**>(out));
  }

 private:
  std::vector<IDispatch*> windows_;
};

}  // namespace

// Registered with COM; its own references are not counted with the rest.
class Factory final : public IClassFactory {
 public:
  // Starts without references. Neither Release nor a count of zero deletes it; the double's
  // destructor does.
  explicit Factory(ShellDouble::State* state) : state_(state) {}
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    return static_cast<ULONG>(InterlockedDecrement(&refs_));
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, kIidUnknown) && !IsEqualIID(riid, kIidClassFactory)) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    // Counted and recorded before any refusal, so failed creations show up in creations() and
    // requested() as well.
    ++state_->creations;
    state_->requested = riid;
    if (out != nullptr) *out = nullptr;
    // Aggregation is not supported, so an outer object is refused even when creation is scripted
    // to succeed.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (FAILED(state_->creationResult)) return state_->creationResult;
    // Each creation returns the same collection with one more reference, which the caller has to
    // release like any other.
    return state_->collection->QueryInterface(riid, out);
  }
  // Nothing to lock: the factory lives as long as the double, whatever COM asks for.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ShellDouble::State* state_;
  LONG refs_ = 0;
};

namespace {

template <typename T, typename... Args>
T* Make(ShellDouble::State* state, Args&&... args) {
  // State takes ownership at once, and the returned pointer is only borrowed. The creation order
  // kept in `objects` is the order in which Describe lists them.
  T* object = new T(state, std::forward<Args>(args)...);
  state->objects.emplace_back(object);
  return object;
}

}  // namespace

// Steps made by QueryInterface are named after the interface asked for, the others after the
// method called.
const char* StepName(ShellStep step) {
  switch (step) {
    case ShellStep::kNone:
      return "none";
    case ShellStep::kItem:
      return "Item";
    case ShellStep::kWebBrowserApp:
      return "IWebBrowserApp";
    case ShellStep::kServiceProvider:
      return "IServiceProvider";
    case ShellStep::kTopLevelBrowser:
      return "QueryService";
    case ShellStep::kActiveView:
      return "QueryActiveShellView";
    case ShellStep::kFolderView:
      return "IFolderView";
    case ShellStep::kFolder:
      return "GetFolder";
    case ShellStep::kCurFolder:
      return "GetCurFolder";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

namespace {

// Lives on the constructor's stack, so the thread may use it only until it has signalled `ready`.
struct MtaStart {
  ShellDouble::State* state;
  HANDLE ready;
};

// Keeps the multithreaded apartment, and the registration in it, until the
// double goes.
DWORD WINAPI MtaRegistrar(void* parameter) {
  MtaStart* start = static_cast<MtaStart*>(parameter);
  // Copied out first, because `start` may be gone once the event is set while the thread still
  // needs the State.
  ShellDouble::State* state = start->state;
  state->comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  state->registered =
      SUCCEEDED(CoRegisterClassObject(kClsidShellWindows, state->factory, CLSCTX_INPROC_SERVER,
                                      REGCLS_MULTIPLEUSE, &state->cookie));
  // Set after both results are stored, and also when registration failed; otherwise the
  // constructor would wait for ever.
  SetEvent(start->ready);
  WaitForSingleObject(state->mtaStop, INFINITE);
  // Runs on the thread that registered, and before CoUninitialize, since a class object has to be
  // revoked while its apartment still exists.
  if (state->registered) CoRevokeClassObject(state->cookie);
  if (state->comInitialised) CoUninitialize();
  return 0;
}

}  // namespace

// Builds the object chains, registers the factory in the requested apartment and then starts
// logging frees. For a single-threaded apartment COM is initialised on the calling thread, so the
// double must be destroyed on that same thread.
ShellDouble::ShellDouble(std::vector<FakeWindow> windows, Apartment apartment)
    : state_(new State()) {
  EXPECT_EQ(g_state, nullptr) << "one ShellDouble at a time";
  State* state = state_.get();
  // A manual-reset event that starts open: Item passes straight through until HoldItems, and one
  // ReleaseItems lets every waiting call go.
  state->itemGate = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  state->windows = std::move(windows);
  state->closed.assign(state->windows.size(), false);
  std::vector<IDispatch*> dispatches;
  for (size_t i = 0; i < state->windows.size(); ++i) {
    // Built from the innermost object outwards, as each one takes the next link in its
    // constructor. This makes seven objects per window, and the collection comes last: two windows
    // give 15.
    auto* folder = Make<FolderObject>(state, i);
    // The cast selects the interface base rather than CountedObject. The pointer is later handed
    // out as it is, so it has to be the interface's address.
    auto* folderView = Make<FolderViewObject>(state, i, static_cast<IPersistFolder2*>(folder));
    auto* view = Make<ShellViewObject>(state, i, static_cast<IFolderView*>(folderView));
    auto* browser = Make<ShellBrowserObject>(state, i, static_cast<IShellView*>(view));
    auto* services = Make<ServicesObject>(state, i, static_cast<IShellBrowser*>(browser));
    auto* app = Make<BrowserAppObject>(state, i, static_cast<IServiceProvider*>(services));
    dispatches.push_back(Make<WindowObject>(state, i, static_cast<IWebBrowserApp*>(app)));
  }
  state->collection =
      static_cast<IShellWindows*>(Make<CollectionObject>(state, std::move(dispatches)));
  state->factory = new Factory(state);
  if (apartment == Apartment::kMultiThreaded) {
    MtaStart start = {state, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    state->mtaStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state->mtaThread = CreateThread(nullptr, 0, &MtaRegistrar, &start, 0, nullptr);
    // Waits until the thread has stored its results. Without a thread nobody would set the event,
    // and `registered` simply stays false.
    if (state->mtaThread != nullptr) WaitForSingleObject(start.ready, INFINITE);
    CloseHandle(start.ready);
  } else {
    state->comInitialised = SUCCEEDED(CoInitialize(nullptr));
    state->registered =
        SUCCEEDED(CoRegisterClassObject(kClsidShellWindows, state->factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &state->cookie));
  }
  // Does not stop the test by itself; registered() lets the test decide whether to go on.
  EXPECT_TRUE(state->registered) << "CoRegisterClassObject(CLSID_ShellWindows)";
  g_state = state;
  state->freePatch.reset(new ImportPatch("ole32.dll", "CoTaskMemFree",
                                         reinterpret_cast<void*>(&RecordingCoTaskMemFree)));
  g_freePatch = state->freePatch.get();
}

ShellDouble::~ShellDouble() {
  // The patch goes first, because the replacement function calls the original through g_freePatch,
  // which is cleared next.
  state_->freePatch.reset();
  g_freePatch = nullptr;
  g_state = nullptr;
  // Opens the gate for calls still held there, before its handle is closed below.
  ReleaseItems();
  if (state_->mtaThread != nullptr) {
    SetEvent(state_->mtaStop);
    // The thread uses the State until it ends, so it has to be gone before the State is.
    WaitForSingleObject(state_->mtaThread, INFINITE);
    CloseHandle(state_->mtaThread);
    CloseHandle(state_->mtaStop);
  } else {
    if (state_->registered) CoRevokeClassObject(state_->cookie);
    if (state_->comInitialised) CoUninitialize();
  }
  CloseHandle(state_->itemGate);
  // Objects still referenced by someone are leaked rather than destroyed
  // under that holder.
  if (outstanding() != 0 || state_->overReleased) {
    // Gives up ownership without deleting. The factory is then left alive as well; in the balanced
    // case it is deleted below and the objects go with the State.
    for (auto& object : state_->objects) object.release();
  } else {
    delete state_->factory;
  }
}

void ShellDouble::FailCreation(HRESULT result) { state_->creationResult = result; }
// Later Item calls block until ReleaseItems or the destructor, so the walk must run on a thread
// other than the one that opens the gate.
void ShellDouble::HoldItems() { ResetEvent(state_->itemGate); }
void ShellDouble::ReleaseItems() { SetEvent(state_->itemGate); }
// Telling only after HoldItems, since calls through an open gate are counted briefly too.
bool ShellDouble::itemWaiting() const { return state_->itemsWaiting != 0; }
bool ShellDouble::registered() const { return state_->registered; }
int ShellDouble::creations() const { return state_->creations; }
IID ShellDouble::requested() const { return state_->requested; }
std::vector<ItemCall> ShellDouble::itemCalls() const { return state_->itemCalls; }
long ShellDouble::addRefs() const { return state_->addRefs; }
long ShellDouble::releases() const { return state_->releases; }
bool ShellDouble::overReleased() const { return state_->overReleased; }

// Counts never go below zero, so a sum of zero means that each object is fully released. The
// factory's references are not included.
long ShellDouble::outstanding() const {
  long total = 0;
  for (const auto& object : state_->objects) total += object->refs();
  return total;
}

// One line per object still referenced, such as "folder view 0: 1", and one more if there was a
// surplus Release. The text is empty when the references balance.
std::string ShellDouble::Describe() const {
  std::ostringstream text;
  for (const auto& object : state_->objects) {
    if (object->refs() != 0) text << object->name() << ": " << object->refs() << "\n";
  }
  if (state_->overReleased) text << "a Release without a reference\n";
  return text.str();
}

// Reads the folder list alone by pairing it with a zeroed process head.
std::vector<std::string> FolderPaths(const PATH_NODE& head) {
  const USED_PROCESS noProcesses = {};
  return ReadLists(noProcesses, head).folders;
}

std::vector<size_t> ShellDouble::quits() const { return state_->quits; }

size_t ShellDouble::listsHandedOut() const { return state_->listsHandedOut.size(); }

// Pairs each list with one free of the same address. Working on a copy lets a matched free be
// struck out, so an address handed out twice but freed once counts as one missing.
size_t ShellDouble::listsNotFreed() const {
  std::vector<void*> freed = state_->listsFreed;
  size_t missing = 0;
  for (void* list : state_->listsHandedOut) {
    auto at = std::find(freed.begin(), freed.end(), list);
    if (at == freed.end()) {
      ++missing;
    } else {
      freed.erase(at);
    }
  }
  return missing;
}

// Counts logged frees whose address was never handed out as a list. It compares addresses only,
// not how often each was freed, and covers whatever passes through the patched import while the
// double exists.
size_t ShellDouble::foreignFrees() const {
  size_t foreign = 0;
  for (void* list : state_->listsFreed) {
    if (std::find(state_->listsHandedOut.begin(), state_->listsHandedOut.end(), list) ==
        state_->listsHandedOut.end()) {
      ++foreign;
    }
  }
  return foreign;
}

}  // namespace corvane_test
