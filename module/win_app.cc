#include "module/win_app.h"

namespace corvane {
namespace {

CWinApp* g_current_app = nullptr;
const MessageMapEntry kNoEntries[] = {{0}};

}  // namespace

const MessageMap CWinApp::messageMap = {nullptr, kNoEntries};

CWinApp::CWinApp(LPCSTR appName) : app_name_(appName) { g_current_app = this; }

CWinApp::~CWinApp() {
  if (g_current_app == this) g_current_app = nullptr;
}

const MessageMap* CWinApp::GetMessageMap() const { return &messageMap; }

BOOL CWinApp::InitInstance() { return TRUE; }

CWinApp* CWinApp::Current() { return g_current_app; }

}  // namespace corvane
