// The application object of Corvane.dll. It adds no state and no start-up of
// its own: all work happens inside the two exported calls.
#ifndef CORVANE_MODULE_CORVANE_APP_H_
#define CORVANE_MODULE_CORVANE_APP_H_

#include "module/win_app.h"

namespace corvane {

class CCorvaneApp : public CWinApp {
 public:
  CCorvaneApp() = default;
  ~CCorvaneApp() override;
  const MessageMap* GetMessageMap() const override;
  BOOL InitInstance() override;

 protected:
  static const MessageMap kMessageMap;
};

}  // namespace corvane

#endif  // CORVANE_MODULE_CORVANE_APP_H_
