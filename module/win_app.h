// The module frame: a minimal application base for a DLL.
//
// One object of a class derived from CWinApp lives in the module as a static.
// Its constructor makes it the module's application; DllMain calls its
// InitInstance at process attach, and loading fails only when that returns
// FALSE. Nothing runs at thread attach, thread detach or process detach
// beyond the object's destructor, which the C runtime calls at unload.
#ifndef CORVANE_MODULE_WIN_APP_H_
#define CORVANE_MODULE_WIN_APP_H_

#include <windows.h>

namespace corvane {

struct MessageMapEntry {
  UINT message;
};

// A class's message map: its own entries (ended by a zero message) and the
// map of its base class.
struct MessageMap {
  const MessageMap* base;
  const MessageMapEntry* entries;
};

class CWinApp {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual ~CWinApp();
  virtual const MessageMap* GetMessageMap() const;
  // Start-up at process attach; the base has nothing to set up.
  virtual BOOL InitInstance();

  LPCSTR appName() const { return appName_; }

  // The application object of this module; null before its construction.
  static CWinApp* Current();

 protected:
  static const MessageMap kMessageMap;

 private:
  LPCSTR appName_;
};

}  // namespace corvane

#endif  // CORVANE_MODULE_WIN_APP_H_
