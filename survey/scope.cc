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

// `given` normalised by GetFullPathNameW into `*full`: E_INVALIDARG when it
// refuses the path, ERROR_FILENAME_EXCED_RANGE when it is too long.
HRESULT FullPath(const WideString& given, WideString* full) {
  DWORD units = static_cast<DWORD>(given.size() + 16);
  for (;;) {
    if (!full->Reserve(units)) return E_OUTOFMEMORY;
    wchar_t* buffer = const_cast<wchar_t*>(full->c_str());
    const DWORD got = GetFullPathNameW(given.c_str(), units + 1, buffer, nullptr);
    if (got == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILENAME_EXCED_RANGE) return HRESULT_FROM_WIN32(error);
      return E_INVALIDARG;
    }
    if (got <= units) return full->Assign(buffer, got) ? S_OK : E_OUTOFMEMORY;
    if (got > 2 * kMaxGivenUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    units = got;
  }
}

// The length of the \\server\share part of a network path (two separators,
// then two components that are not empty), or 0 when `path` has no share.
std::size_t ShareLength(const wchar_t* path, std::size_t length) {
  if (length < 5 || !IsSlash(path[0]) || !IsSlash(path[1])) return 0;
  std::size_t at = 2;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = at;
    while (at < length && !IsSlash(path[at])) ++at;
    if (at == start || (part == 0 && at == length)) return 0;
    if (part == 0) ++at;
  }
  return at;
}

// A network scope: \\server\share\... (the \\?\UNC\ form already rewritten
// by the caller), normalised and checked like a drive path.
HRESULT ResolveNetworkScope(const WideString& given, Scope* scope) {
  WideString full;
  const HRESULT hr = FullPath(given, &full);
  if (FAILED(hr)) return hr;
  // GetFullPathNameW keeps the share: `..` stops at it.
  const std::size_t share = ShareLength(full.c_str(), full.size());
  if (share == 0 || full.c_str()[0] != L'\\' || full.c_str()[1] != L'\\') return E_INVALIDARG;
  std::size_t length = full.size();
  while (length > share && full.c_str()[length - 1] == L'\\') --length;
  if (length > kMaxScopeUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  WideString target;
  WideString display;
  if (!target.Assign(full.c_str(), length) || !display.Assign(full.c_str(), length) ||
      (length == share && !display.Append(L"\\"))) {
    return E_OUTOFMEMORY;
  }
  // \\?\UNC\server\share\dir, with a backslash after a share's root.
  WideString probe;
  if (!probe.Assign(L"\\\\?\\UNC") || !probe.Append(target.c_str() + 1, target.size() - 1) ||
      (length == share && !probe.Append(L"\\"))) {
    return E_OUTOFMEMORY;
  }
  const DWORD attributes = GetFileAttributesW(probe.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorResult(ERROR_FILE_NOT_FOUND);
  scope->letter = 0;
  scope->isNetwork = true;
  scope->isVolume = false;
  scope->isDirectory = length == share || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!ReadFinalName(probe, &scope->finalName)) return E_OUTOFMEMORY;
  scope->display = static_cast<WideString&&>(display);
  scope->target = static_cast<WideString&&>(target);
  return S_OK;
}

}  // namespace

HRESULT ResolveScope(LPCWSTR path, Scope* scope) {
  if (path == nullptr || path[0] == L'\0') return E_INVALIDARG;
  const wchar_t* text = path;
  if (text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' && text[3] == L'\\') {
    text += 4;
    if (wcsnlen(text, 4) == 4 && CompareOrdinalNoCase(text, 4, L"UNC\\", 4) == 0) {
      // \\?\UNC\server\share\... is \\server\share\...
      const std::size_t length = wcsnlen(text + 3, kMaxGivenUnits + 1);
      if (length > kMaxGivenUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
      WideString given;
      if (!given.Assign(L"\\") || !given.Append(text + 3, length)) return E_OUTOFMEMORY;
      if (ShareLength(given.c_str(), given.size()) == 0) return E_INVALIDARG;
      return ResolveNetworkScope(given, scope);
    }
    if (!IsLetter(text[0]) || text[1] != L':' || (text[2] != L'\0' && text[2] != L'\\')) {
      return E_INVALIDARG;  // \\?\Volume{...}\..., \\?\x
    }
  } else if (IsSlash(text[0]) && IsSlash(text[1]) && text[2] != L'?' && text[2] != L'.') {
    // \\server\share\... (\\.\ and \\?\ are the system's namespaces)
    const std::size_t length = wcsnlen(text, kMaxGivenUnits + 1);
    if (length > kMaxGivenUnits) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    if (ShareLength(text, length) == 0) return E_INVALIDARG;
    WideString given;
    if (!given.Assign(text, length)) return E_OUTOFMEMORY;
    return ResolveNetworkScope(given, scope);
  }
  // Device and root-relative paths; relative ones.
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
    const HRESULT hr = FullPath(given, &full);
    if (FAILED(hr)) return hr;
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
