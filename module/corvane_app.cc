#include "module/corvane_app.h"

namespace corvane {
namespace {

const MessageMapEntry kNoEntries[] = {{0}};

}  // namespace

const MessageMap CCorvaneApp::kMessageMap = {&CWinApp::kMessageMap, kNoEntries};

CCorvaneApp::~CCorvaneApp() = default;

const MessageMap* CCorvaneApp::GetMessageMap() const { return &kMessageMap; }

BOOL CCorvaneApp::InitInstance() {
  CWinApp::InitInstance();
  return TRUE;
}

// The one application object, constructed at load with no application name.
CCorvaneApp g_app;

}  // namespace corvane
