#include "module/corvane_app.h"

namespace corvane {
namespace {

const MessageMapEntry kNoEntries[] = {{0}};

}  // namespace

const MessageMap CCorvaneApp::messageMap = {&CWinApp::messageMap, kNoEntries};

CCorvaneApp::~CCorvaneApp() = default;

const MessageMap* CCorvaneApp::GetMessageMap() const { return &messageMap; }

BOOL CCorvaneApp::InitInstance() {
  CWinApp::InitInstance();
  return TRUE;
}

// The one application object, constructed at load with no application name.
CCorvaneApp theApp;

}  // namespace corvane
