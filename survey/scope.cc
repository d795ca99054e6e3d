#include "survey/scope.h"

#include "base/unique_resource.h"

#include <cwchar>

#include "survey/volume_map.h"

namespace corvane {
namespace survey {
namespace {

constexpr std::size_t kMaxGivenUnits = 32767;

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t UpperLetter(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

HRESULT LastErrorResult(DWORD fallback) {
  const DWORD error = GetLastError();
  return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : fallback);
}

// Replaces a leading subst letter of `path` (X:... letter form) by its target,
// again while the target is itself a subst letter. kMissing when a letter is
// not defined.
Lookup ResolveSubst(WideString* path) {
  for (int depth = 0; depth < 26; ++depth) {
    const wchar_t letter[3] = {path->c_str()[0], L':', L'\0'};
    WideString device;
    const Lookup got = QueryDevice(letter, &device);
    if (got != Lookup::kFound) return got;
    const wchar_t* target = nullptr;
    std::size_t targetLength = 0;
    if (!SubstTarget(device, &target, &targetLength)) return Lookup::kFound;
    WideString next;
    if (!next.Assign(target, targetLength) || !next.Append(path->c_str() + 2, path->size() - 2)) {
      return Lookup::kNoMemory;
    }
    *path = static_cast<WideString&&>(next);
    const_cast<wchar_t*>(path->c_str())[0] = UpperLetter(path->c_str()[0]);
  }
  return Lookup::kFound;  // a loop of subst letters: take the path as it stands
}

// The final name of the folder or file `probe` (\\?\X:\...) in NT form,
// trailing backslashes dropped. False only when memory ran out; a name the
// system does not give leaves `*name` empty.
bool ReadFinalName(const WideString& probe, WideString* name) {
  name->Clear();
  UniqueFileHandle file(CreateFileW(
      probe.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL, nullptr));
  if (!file) return true;
  for (DWORD units = 512;;) {
    if (!name->Reserve(units)) return false;
    wchar_t* buffer = const_cast<wchar_t*>(name->c_str());
    // Too small a buffer: the size needed, terminator included.
    const DWORD got = GetFinalPathNameByHandleW(file.get(), buffer, units + 1,
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (got == 0 || got > 65536) {
      name->Clear();
      return true;
    }
    if (got <= units) {
      DWORD length = got;
      while (length > 0 && buffer[length - 1] == L'\\') --length;
      return name->Assign(buffer, length);
    }
    units = got;
  }
}

}  // namespace

HRESULT ResolveScope(LPCWSTR path, Scope* scope) {
  if (path == nullptr || path[0] == L'\0') return E_INVALIDARG;
  const wchar_t* text = path;
  if (text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' && text[3] == L'\\') {
    text += 4;
    if (!IsLetter(text[0]) || text[1] != L':' || (text[2] != L'\0' && text[2] != L'\\')) {
      return E_INVALIDARG;  // \\?\UNC\..., \\?\Volume{...}\..., \\?\x
    }
  }
  // UNC, device and root-relative paths; relative ones.
  if (!IsLetter(text[0])) return E_INVALIDARG;
  const bool bareLetter = text[1] == L'\0';
  if (!bareLetter) {
    if (text[1] != L':') return E_INVALIDARG;
    if (text[2] != L'\0' && !IsSlash(text[2])) return E_INVALIDARG;  // D:x
  }
  const std::size_t givenLength = wcsnlen(text, kMaxGivenUnits + 1);
  if (givenLength > kMaxGivenUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

  const wchar_t letter = UpperLetter(text[0]);
  scope->letter = letter;
  WideString full;
  if (bareLetter || text[2] == L'\0') {
    const wchar_t root[4] = {letter, L':', L'\\', L'\0'};
    if (!full.Assign(root)) return E_OUTOFMEMORY;
  } else {
    WideString given;
    if (!given.Assign(text, givenLength)) return E_OUTOFMEMORY;
    DWORD units = static_cast<DWORD>(givenLength + 16);
    for (;;) {
      if (!full.Reserve(units)) return E_OUTOFMEMORY;
      wchar_t* buffer = const_cast<wchar_t*>(full.c_str());
      const DWORD got = GetFullPathNameW(given.c_str(), units + 1, buffer, nullptr);
      if (got == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILENAME_EXCED_RANGE) return HRESULT_FROM_WIN32(error);
        return E_INVALIDARG;
      }
      if (got <= units) {
        if (!full.Assign(buffer, got)) return E_OUTOFMEMORY;
        break;
      }
      if (got > 2 * kMaxGivenUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
      units = got;
    }
    // The normalised path still names the host's drive and its root.
    const wchar_t* normal = full.c_str();
    if (full.size() < 3 || UpperLetter(normal[0]) != letter || normal[1] != L':' ||
        normal[2] != L'\\') {
      return E_INVALIDARG;
    }
    const_cast<wchar_t*>(normal)[0] = letter;
    std::size_t length = full.size();
    while (length > 3 && normal[length - 1] == L'\\') --length;
    if (length != full.size()) {
      WideString trimmed;
      if (!trimmed.Assign(normal, length)) return E_OUTOFMEMORY;
      full = static_cast<WideString&&>(trimmed);
    }
  }
  if (full.size() > kMaxScopeUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  const bool isRoot = full.size() == 3;

  // The drive itself, and what a subst letter stands for.
  WideString target;
  if (!target.Assign(full.c_str(), isRoot ? 2 : full.size())) return E_OUTOFMEMORY;
  switch (ResolveSubst(&target)) {
    case Lookup::kFound:
      break;
    case Lookup::kMissing:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case Lookup::kNoMemory:
      return E_OUTOFMEMORY;
  }
  const bool substituted = CompareOrdinalNoCase(target.c_str(), 2, full.c_str(), 2) != 0 ||
                           target.size() != (isRoot ? 2 : full.size());

  scope->isVolume = isRoot && !substituted;
  scope->isDirectory = true;
  if (!scope->isVolume) {
    // A folder or a file: it must exist (on the subst target).
    WideString probe;
    if (!probe.Assign(L"\\\\?\\") || !probe.Append(target.c_str(), target.size()) ||
        (target.size() == 2 && !probe.Append(L"\\"))) {
      return E_OUTOFMEMORY;
    }
    const DWORD attributes = GetFileAttributesW(probe.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorResult(ERROR_FILE_NOT_FOUND);
    scope->isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!ReadFinalName(probe, &scope->finalName)) return E_OUTOFMEMORY;
  }
  scope->display = static_cast<WideString&&>(full);
  scope->target = static_cast<WideString&&>(target);
  return S_OK;
}

}  // namespace survey
}  // namespace corvane
