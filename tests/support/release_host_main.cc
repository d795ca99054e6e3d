// release_host.exe: a host of Corvane.dll (loaded from its own folder) that
// frees a scope, for the tests of what freeing refuses.
//
//   release_host.exe PATH REPORT
//
// calls ReleaseFileUsersW(PATH) with ASK, END and CLOSE_HANDLES and a wait of
// 200 ms, and writes to the file REPORT the HRESULT on the first line, then
// one line per action: "PID STEP OUTCOME ERROR" in decimal.
#include <windows.h>

#include <cstdio>
#include <string>

#include "include/corvane.h"

namespace {

std::wstring Widen(const char* text) {
  wchar_t wide[MAX_PATH * 2] = {};
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, MAX_PATH * 2);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::wstring path = Widen(argv[1]);
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dll = self;
  dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"Corvane.dll";
  HMODULE module = LoadLibraryW(dll.c_str());
  if (module == nullptr) return 3;
  const auto release = reinterpret_cast<PFN_RELEASEFILEUSERSW>(
      reinterpret_cast<void*>(GetProcAddress(module, "ReleaseFileUsersW")));
  const auto freeResult = reinterpret_cast<PFN_FREERELEASERESULT>(
      reinterpret_cast<void*>(GetProcAddress(module, "FreeReleaseResult")));
  if (release == nullptr || freeResult == nullptr) return 4;
  CORVANE_OPTIONS survey = {};
  survey.cbSize = CORVANE_OPTIONS_V1_SIZE;
  survey.dwFlags = CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_NO_FOLDERS;
  CORVANE_RELEASE_OPTIONS options = {};
  options.cbSize = CORVANE_RELEASE_OPTIONS_V1_SIZE;
  options.dwSteps = CORVANE_RELEASE_ASK | CORVANE_RELEASE_END | CORVANE_RELEASE_CLOSE_HANDLES;
  options.dwWaitMs = 200;
  options.pSurvey = &survey;
  CORVANE_RELEASE_RESULT* result = nullptr;
  const HRESULT hr = release(path.c_str(), &options, &result);
  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 5;
  std::fprintf(out, "%ld\n", static_cast<long>(hr));
  for (ULONG i = 0; result != nullptr && i < result->cActions; ++i) {
    const CORVANE_RELEASE_ACTION& a = result->pActions[i];
    std::fprintf(out, "%lu %lu %lu %lu\n", a.key.dwProcessId, a.dwStep, a.dwOutcome, a.dwError);
  }
  std::fclose(out);
  freeResult(result);
  return 0;
}
