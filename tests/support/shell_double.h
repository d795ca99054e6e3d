// A double of the desktop shell's window collection, served in the test
// process for CLSID_ShellWindows.
//
// While a ShellDouble lives, CoCreateInstance(CLSID_ShellWindows, ...)
// returns its collection (registered with CoRegisterClassObject,
// CLSCTX_INPROC_SERVER) in one apartment: a registration counts only in the
// apartment that made it.
//  - kSingleThreaded: the constructing thread's single-threaded apartment,
//    which the double initialises and uninitialises. The classic run calls
//    CoInitialize on the same thread and so lands in the same apartment.
//  - kMultiThreaded: the process's multithreaded apartment, entered and kept
//    by a thread of the double's own until it goes, so that the modern run's
//    walk (on a library thread in that apartment) reaches it while the
//    constructing thread's COM state stays as it was.
// A run in another apartment does not see the registration (under Wine it
// then gets Wine's own collection, whose Item is not implemented). One
// double at a time.
//
// Each window is a chain of separate objects: the window (IDispatch) ->
// IWebBrowserApp -> IServiceProvider -> QueryService(SID_STopLevelBrowser,
// IID_IShellBrowser) -> QueryActiveShellView -> IFolderView ->
// GetFolder(IID_IPersistFolder2) -> GetCurFolder. Each object answers only
// the next step's identifiers, so asking the wrong object fails. Methods the
// walk does not need return E_NOTIMPL.
//
// GetCurFolder hands out a fresh, real item identifier list of the window's
// folder each time (ILCreateFromPathA), or of "My Computer" (no file-system
// path) when the folder is empty. The double interposes on Corvane.dll's
// ole32!CoTaskMemFree import and records the lists that the DLL frees.
// Every AddRef and Release of the collection and the window objects is
// counted.
#ifndef CORVANE_TESTS_SUPPORT_SHELL_DOUBLE_H_
#define CORVANE_TESTS_SUPPORT_SHELL_DOUBLE_H_

#include <windows.h>
#include <wtypes.h>

#include <memory>
#include <string>
#include <vector>

#include "include/corvane.h"

namespace corvane_test {

// The steps of one window's walk, in order.
enum class ShellStep {
  kNone,
  kItem,             // IShellWindows::Item for the window's index
  kWebBrowserApp,    // window QueryInterface(IID_IWebBrowserApp)
  kServiceProvider,  // IWebBrowserApp QueryInterface(IID_IServiceProvider)
  kTopLevelBrowser,  // IServiceProvider::QueryService
  kActiveView,       // IShellBrowser::QueryActiveShellView
  kFolderView,       // IShellView QueryInterface(IID_IFolderView)
  kFolder,           // IFolderView::GetFolder(IID_IPersistFolder2)
  kCurFolder,        // IPersistFolder2::GetCurFolder
};

const char* StepName(ShellStep step);

// A scripted result that stands for S_OK with a null pointer handed out (a
// value no step returns by itself).
constexpr HRESULT kNullWithOk = static_cast<HRESULT>(0x0000BEEF);

// One folder window of the double's collection.
struct FakeWindow {
  // An existing folder; empty: a folder without a file-system path.
  std::string folder;
  // The step that answers `result` instead of S_OK. A failure code hands
  // out nothing; a success code (S_FALSE) hands out the object all the same,
  // except at kItem, which then gives no window. kNullWithOk answers S_OK
  // and hands out a null pointer.
  ShellStep step = ShellStep::kNone;
  HRESULT result = S_OK;
};

enum class Apartment { kSingleThreaded, kMultiThreaded };

struct ItemCall {
  VARTYPE vt;
  LONG index;
  DWORD errorMode;  // the calling thread's error mode during the call
};

class ShellDouble {
 public:
  explicit ShellDouble(std::vector<FakeWindow> windows,
                       Apartment apartment = Apartment::kSingleThreaded);
  ShellDouble(const ShellDouble&) = delete;
  ShellDouble& operator=(const ShellDouble&) = delete;
  ~ShellDouble();

  // The class factory answers CreateInstance with `result` (a failure code).
  void FailCreation(HRESULT result);
  // Item calls wait until ReleaseItems (or the double goes): a collection
  // that hangs. itemWaiting() tells whether a call is waiting now.
  void HoldItems();
  void ReleaseItems();
  bool itemWaiting() const;
  // False when the class object could not be registered.
  bool registered() const;

  // CreateInstance calls, and the interface the last one asked for.
  int creations() const;
  IID requested() const;
  // Every Item call, in order.
  std::vector<ItemCall> itemCalls() const;
  // The windows closed through IWebBrowserApp::Quit (their indices in the
  // spec list), in order. A closed window is gone from the collection: the
  // Item indices count the open ones.
  std::vector<size_t> quits() const;

  // References of the collection and the windows' objects handed out and not
  // yet released; AddRef and Release calls so far; true when a Release came
  // for an object that held no reference.
  long outstanding() const;
  long addRefs() const;
  long releases() const;
  bool overReleased() const;
  // "object: n" for each object that still holds references.
  std::string Describe() const;

  // Item identifier lists handed out, and those of them that did not pass
  // through the DLL's CoTaskMemFree (each handed-out list once).
  size_t listsHandedOut() const;
  size_t listsNotFreed() const;
  // Lists the DLL freed that the double never handed out (null excluded).
  size_t foreignFrees() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The paths of a folder list from its head on, one per node, the last
// node's (empty for a well-formed list) included.
std::vector<std::string> FolderPaths(const PATH_NODE& head);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_SHELL_DOUBLE_H_
