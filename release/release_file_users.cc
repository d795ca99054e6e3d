// The exports that free a scope.
#include "include/corvane.h"
#include "release/action_list.h"
#include "release/release_run.h"

extern "C" HRESULT WINAPI ReleaseFileUsersW(LPCWSTR pszPath,
                                            const CORVANE_RELEASE_OPTIONS* pOptions,
                                            CORVANE_RELEASE_RESULT** ppResult) {
  if (ppResult == nullptr) return E_POINTER;
  *ppResult = nullptr;
  // The library throws nothing; this keeps anything a host's routine throws
  // from unwinding through the host's caller.
  try {
    return corvane::release::ReleaseFileUsers(pszPath, pOptions, ppResult);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

extern "C" void WINAPI FreeReleaseResult(CORVANE_RELEASE_RESULT* pResult) {
  corvane::release::FreeReleaseBlock(pResult);
}
