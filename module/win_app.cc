/*
 * Keeps the pointer to the module's application object: the constructor sets it, the destructor
 * clears it and Current hands it out.
 */
#include "module/win_app.h"

namespace corvane {
namespace {

CWinApp* g_currentApp = nullptr;
const MessageMapEntry kNoEntries[] = {{0}};

}  // namespace

const MessageMap CWinApp::kMessageMap = {nullptr, kNoEntries};

CWinApp::CWinApp(LPCSTR appName) : appName_(appName) { g_currentApp = this; }

CWinApp::~CWinApp() {
  // An object constructed later may have taken the place; its registration must survive.
  if (g_currentApp == this) g_currentApp = nullptr;
}

const MessageMap* CWinApp::GetMessageMap() const { return &kMessageMap; }

BOOL CWinApp::InitInstance() { return TRUE; }

CWinApp* CWinApp::Current() { return g_currentApp; }

}  // namespace corvane
