#include "tools/report/corvane_library.h"

#include <vector>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

std::wstring ExecutableFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) break;
    path.resize(path.size() * 2);
  }
  std::wstring full(path.data());
  const size_t slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
}

// The system's text for `code`, its insert %1 standing for `subject`.
std::string SystemMessage(DWORD code, const std::wstring& subject) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  const size_t insert = message.find(L"%1");
  if (insert != std::wstring::npos) message.replace(insert, 2, subject);
  std::string result = WideToUtf8(message);
  if (!result.empty()) result += " ";
  return result + "(error " + std::to_string(code) + ")";
}

}  // namespace

CorvaneLibrary::~CorvaneLibrary() {
  if (module_ != nullptr) FreeLibrary(module_);
}

bool CorvaneLibrary::Load(std::string* error) {
  const std::wstring path = ExecutableFolder() + L"Corvane.dll";
  const std::string shown = WideToUtf8(path);
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    *error = "cannot load " + shown + ": " + SystemMessage(GetLastError(), path);
    return false;
  }
  auto detect = reinterpret_cast<PFN_DETECTFILEUSED>(
      reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsed")));
  auto release = reinterpret_cast<PFN_FREEALLOCBUFF>(
      reinterpret_cast<void*>(GetProcAddress(module, "FreeAllocBuff")));
  if (detect == nullptr || release == nullptr) {
    FreeLibrary(module);
    *error = shown + " does not export DetectFileUsed and FreeAllocBuff: it is not Corvane.dll";
    return false;
  }
  module_ = module;
  detect_ = detect;
  release_ = release;
  return true;
}

}  // namespace corvane_report
