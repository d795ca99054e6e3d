/*
 * Finds Corvane.dll beside the running executable, loads it and resolves its entry points by name.
 * Load keeps the module and the required pointers in locals until the last check has passed, so a
 * failed call unloads the DLL and leaves the object's fields as they were.
 */
#include "tools/report/corvane_library.h"

#include <vector>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

std::wstring ExecutableFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    // A buffer that is too small gives back its own size, not an error, so a length below the size
    // proves the path is whole. Otherwise the buffer doubles, from 260 to 520 and so on.
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) break;
    path.resize(path.size() * 2);
  }
  std::wstring full(path.data());
  const size_t slash = full.find_last_of(L"\\/");
  // Keeps the last separator, so that a file name can be appended directly.
  return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
}

}  // namespace

bool CorvaneLibrary::Load(bool classicOnly, std::string* error) {
  const std::wstring path = ExecutableFolder() + L"Corvane.dll";
  const std::string shown = WideToUtf8(path);
  corvane::UniqueModule module(LoadLibraryW(path.c_str()));
  if (!module) {
    *error = "cannot load " + shown + ": " + SystemMessage(GetLastError(), path);
    return false;
  }
  auto detect = reinterpret_cast<PFN_DETECTFILEUSED>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "DetectFileUsed")));
  auto release = reinterpret_cast<PFN_FREEALLOCBUFF>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "FreeAllocBuff")));
  if (detect == nullptr || release == nullptr) {
    *error = shown + " does not export DetectFileUsed and FreeAllocBuff: it is not Corvane.dll";
    return false;
  }
  auto detectEx = reinterpret_cast<PFN_DETECTFILEUSEDEXW>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "DetectFileUsedExW")));
  auto freeResult = reinterpret_cast<PFN_FREEDETECTRESULT>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "FreeDetectResult")));
  // In classic mode either pointer may be null and is stored that way.
  if (!classicOnly && (detectEx == nullptr || freeResult == nullptr)) {
    *error = shown +
             " is too old: it does not export DetectFileUsedExW and FreeDetectResult "
             "(run with --classic to use it)";
    return false;
  }
  // Freeing came later than the survey: a DLL without it still reports.
  releaseFiles_ = reinterpret_cast<PFN_RELEASEFILEUSERSW>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "ReleaseFileUsersW")));
  freeRelease_ = reinterpret_cast<PFN_FREERELEASERESULT>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "FreeReleaseResult")));
  // Without its matching free function a release result could not be given back, so freeing counts
  // as absent. A non-null releaseFiles() therefore implies a non-null freeRelease().
  if (freeRelease_ == nullptr) releaseFiles_ = nullptr;
  // Ownership passes to the object here; the pointers are valid only while module_ holds the DLL.
  module_ = static_cast<corvane::UniqueModule&&>(module);
  detect_ = detect;
  release_ = release;
  detectEx_ = detectEx;
  freeResult_ = freeResult;
  return true;
}

}  // namespace corvane_report
