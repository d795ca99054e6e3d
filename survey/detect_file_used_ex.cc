// The modern exports. Placeholder until the front lands: every call fails.
#include "detect/corvane.h"
#include "survey/result_builder.h"

extern "C" HRESULT WINAPI DetectFileUsedExW(LPCWSTR, const CORVANE_OPTIONS*,
                                            CORVANE_RESULT** ppResult) {
  if (ppResult == nullptr) return E_POINTER;
  *ppResult = nullptr;
  return E_NOTIMPL;
}

extern "C" void WINAPI FreeDetectResult(CORVANE_RESULT* pResult) {
  corvane::survey::FreeResultBlock(pResult);
}
