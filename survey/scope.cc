#include "survey/scope.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>

#include "base/plain_new.h"

namespace corvane {
namespace survey {
namespace {

constexpr std::size_t kMaxGivenUnits = 32767;

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t UpperLetter(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

bool StartsWith(const wchar_t* text, std::size_t length, const wchar_t* prefix) {
  const std::size_t prefixLength = std::wcslen(prefix);
  return length >= prefixLength &&
         CompareOrdinalNoCase(text, prefixLength, prefix, prefixLength) == 0;
}

// The current mapping of a DOS device name (the first string QueryDosDeviceW
// answers), grown to any length. False when the name is not defined or memory
// ran out (`*outOfMemory` tells).
bool QueryDevice(const wchar_t* name, WideString* device, bool* outOfMemory) {
  *outOfMemory = false;
  for (DWORD units = 512;; units *= 2) {
    if (!device->Reserve(units)) {
      *outOfMemory = true;
      return false;
    }
    // Reserve made room for `units` and a terminator.
    wchar_t* buffer = const_cast<wchar_t*>(device->c_str());
    const DWORD got = QueryDosDeviceW(name, buffer, units);
    if (got != 0) {
      buffer[units] = L'\0';
      return device->Assign(buffer, std::wcslen(buffer)) || (*outOfMemory = true, false);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || units >= 65536) return false;
  }
}

// A subst letter's device answer is \??\X:\dir (or \??\X:); gives X:\dir.
bool SubstTarget(const WideString& device, const wchar_t** target, std::size_t* length) {
  const wchar_t* text = device.c_str();
  if (device.size() < 6 || std::wcsncmp(text, L"\\??\\", 4) != 0 || !IsLetter(text[4]) ||
      text[5] != L':') {
    return false;
  }
  *target = text + 4;
  *length = device.size() - 4;
  while (*length > 2 && (*target)[*length - 1] == L'\\') --*length;
  return true;
}

HRESULT LastErrorResult(DWORD fallback) {
  const DWORD error = GetLastError();
  return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : fallback);
}

// Replaces a leading subst letter of `path` (X:... letter form) by its target,
// again while the target is itself a subst letter. False when the letter is
// not defined (`*missing`) or memory ran out.
bool ResolveSubst(WideString* path, bool* missing, bool* outOfMemory) {
  *missing = false;
  *outOfMemory = false;
  for (int depth = 0; depth < 26; ++depth) {
    const wchar_t letter[3] = {path->c_str()[0], L':', L'\0'};
    WideString device;
    if (!QueryDevice(letter, &device, outOfMemory)) {
      *missing = !*outOfMemory;
      return false;
    }
    const wchar_t* target = nullptr;
    std::size_t targetLength = 0;
    if (!SubstTarget(device, &target, &targetLength)) return true;
    WideString next;
    if (!next.Assign(target, targetLength) || !next.Append(path->c_str() + 2, path->size() - 2)) {
      *outOfMemory = true;
      return false;
    }
    *path = static_cast<WideString&&>(next);
    const_cast<wchar_t*>(path->c_str())[0] = UpperLetter(path->c_str()[0]);
  }
  return true;  // a loop of subst letters: take the path as it stands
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
  bool missing = false;
  bool outOfMemory = false;
  if (!ResolveSubst(&target, &missing, &outOfMemory)) {
    return outOfMemory ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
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
  }
  scope->display = static_cast<WideString&&>(full);
  scope->target = static_cast<WideString&&>(target);
  return S_OK;
}

// ---------------------------------------------------------------------------

namespace {

// A place in letter form where the scope can be seen: `prefix` (X: or
// X:\dir, no trailing backslash) stands for `display`.
struct Alias {
  WideString prefix;
};

struct Letter {
  WideString device;  // \Device\HarddiskVolume2; empty for a subst letter
  WideString subst;   // X:\dir (subst chain resolved); empty when none
  bool defined = false;
};

// A name split into a letter form (letter != 0, rest from the backslash
// after X:) or a device form (device \Device\Name, rest after it). A name
// on a network redirector also has its \server\share\... part (`unc`).
bool SameText(const wchar_t* a, std::size_t aLength, const wchar_t* b, std::size_t bLength) {
  return aLength == bLength && CompareOrdinalNoCase(a, aLength, b, bLength) == 0;
}

bool SameLength(const wchar_t* a, std::size_t aLength, const wchar_t* b) {
  return SameText(a, aLength, b, std::wcslen(b));
}

struct SplitName {
  wchar_t letter = 0;
  const wchar_t* device = nullptr;
  std::size_t deviceLength = 0;
  const wchar_t* rest = nullptr;
  std::size_t restLength = 0;
  bool network = false;
  const wchar_t* unc = nullptr;
  std::size_t uncLength = 0;
};

// After a redirector's device name: skips the components that start with
// `;` (\;Z:0000000000012345 in a drive letter's mapping), leaving
// \server\share\...
void SkipRedirectorTags(const wchar_t** text, std::size_t* length) {
  while (*length >= 2 && (*text)[0] == L'\\' && (*text)[1] == L';') {
    std::size_t end = 1;
    while (end < *length && (*text)[end] != L'\\') ++end;
    *text += end;
    *length -= end;
  }
}

bool IsRedirector(const wchar_t* device, std::size_t deviceLength, const wchar_t* rest,
                  std::size_t restLength) {
  for (const wchar_t* known : {L"\\Device\\Mup", L"\\Device\\LanmanRedirector",
                               L"\\Device\\WebDavRedirector", L"\\Device\\RdpDr"}) {
    if (SameLength(device, deviceLength, known)) return true;
  }
  return restLength >= 2 && rest[0] == L'\\' && rest[1] == L';';
}

bool Split(const wchar_t* name, std::size_t length, SplitName* split) {
  const wchar_t* text = name;
  std::size_t left = length;
  bool dosPrefix = false;
  for (const wchar_t* prefix :
       {L"\\??\\", L"\\\\?\\", L"\\\\.\\", L"\\GLOBAL??\\", L"\\DosDevices\\"}) {
    if (StartsWith(text, left, prefix)) {
      const std::size_t skip = std::wcslen(prefix);
      text += skip;
      left -= skip;
      dosPrefix = true;
      break;
    }
  }
  if (left >= 2 && IsLetter(text[0]) && text[1] == L':' && (left == 2 || text[2] == L'\\')) {
    split->letter = UpperLetter(text[0]);
    split->rest = text + 2;
    split->restLength = left - 2;
    return true;
  }
  if (dosPrefix) {
    split->network = StartsWith(text, left, L"UNC\\");
    split->unc = text + 3;
    split->uncLength = left - 3;
    return split->network;
  }
  if (StartsWith(text, left, L"\\Device\\")) {
    std::size_t end = 8;
    while (end < left && text[end] != L'\\') ++end;
    split->device = text;
    split->deviceLength = end;
    split->rest = text + end;
    split->restLength = left - end;
    split->network = IsRedirector(text, end, text + end, left - end);
    if (split->network) {
      split->unc = text + end;
      split->uncLength = left - end;
      SkipRedirectorTags(&split->unc, &split->uncLength);
    }
    return true;
  }
  return false;
}

}  // namespace

struct VolumeMap::Impl {
  Letter letters[26];
  WideString display;
  bool isDirectory = true;
  bool isVolume = false;
  // Letter space: the scope's target and every other place where its
  // volume is mounted, each with the scope's folder below it.
  Alias* aliases = nullptr;
  std::size_t aliasCount = 0;
  // Device space: the scope's volume and its folder on that volume.
  WideString device;
  WideString relative;  // from the volume's root: L"" or L"\\dir"
  // A scope on a network drive: \\server\\share\\dir as the redirector names
  // it; empty for a local scope.
  WideString unc;

  ~Impl() {
    for (std::size_t i = 0; i < aliasCount; ++i) aliases[i].~Alias();
    std::free(aliases);
  }

  bool AddAlias(const wchar_t* prefix, std::size_t prefixLength, const wchar_t* below,
                std::size_t belowLength) {
    while (prefixLength > 2 && prefix[prefixLength - 1] == L'\\') --prefixLength;
    for (std::size_t i = 0; i < aliasCount; ++i) {
      const WideString& known = aliases[i].prefix;
      if (known.size() == prefixLength + belowLength &&
          CompareOrdinalNoCase(known.c_str(), prefixLength, prefix, prefixLength) == 0 &&
          CompareOrdinalNoCase(known.c_str() + prefixLength, belowLength, below, belowLength) ==
              0) {
        return true;
      }
    }
    void* grown = std::realloc(static_cast<void*>(aliases), (aliasCount + 1) * sizeof(Alias));
    if (grown == nullptr) return false;
    aliases = static_cast<Alias*>(grown);
    Alias* alias = new (&aliases[aliasCount]) Alias();
    ++aliasCount;
    if (!alias->prefix.Assign(prefix, prefixLength) || !alias->prefix.Append(below, belowLength)) {
      return false;
    }
    const_cast<wchar_t*>(alias->prefix.c_str())[0] = UpperLetter(prefix[0]);
    return true;
  }

  // Writes display + the part of `rest` below `matched` units; trailing
  // backslashes of the name are dropped but for the root's.
  bool Emit(const wchar_t* rest, std::size_t restLength, std::size_t matched,
            WideString* out) const {
    const wchar_t* below = rest + matched;
    std::size_t belowLength = restLength - matched;
    while (belowLength > 0 && below[belowLength - 1] == L'\\') --belowLength;
    if (!out->Assign(display.c_str(), display.size())) return false;
    if (belowLength == 0) return true;
    if (display.size() > 0 && display.c_str()[display.size() - 1] == L'\\' && below[0] == L'\\') {
      ++below;
      --belowLength;
    }
    return out->Append(below, belowLength);
  }

  // `rest` (from a backslash, or empty) lies at or below `scopeRest`; the
  // units matched.
  bool Below(const wchar_t* rest, std::size_t restLength, const wchar_t* scopeRest,
             std::size_t scopeLength) const {
    std::size_t length = restLength;
    while (length > 1 && rest[length - 1] == L'\\') --length;
    if (length < scopeLength) return false;
    if (CompareOrdinalNoCase(rest, scopeLength, scopeRest, scopeLength) != 0) return false;
    if (length == scopeLength) return true;
    if (!isDirectory) return false;
    return rest[scopeLength] == L'\\';
  }

  Match PlaceLetter(wchar_t letter, const wchar_t* rest, std::size_t restLength, WideString* out,
                    bool* outOfMemory) const {
    const Letter& entry = letters[letter - L'A'];
    if (!entry.defined) return kUnknown;
    if (!entry.subst.empty()) {
      WideString resolved;
      if (!resolved.Assign(entry.subst.c_str(), entry.subst.size()) ||
          !resolved.Append(rest, restLength)) {
        *outOfMemory = true;
        return kUnknown;
      }
      const wchar_t next = resolved.c_str()[0];
      if (letters[next - L'A'].subst.empty()) {
        return PlaceLetter(next, resolved.c_str() + 2, resolved.size() - 2, out, outOfMemory);
      }
      return kUnknown;  // a loop of subst letters
    }
    for (std::size_t i = 0; i < aliasCount; ++i) {
      const WideString& alias = aliases[i].prefix;
      if (alias.c_str()[0] != letter) continue;
      if (!Below(rest, restLength, alias.c_str() + 2, alias.size() - 2)) continue;
      if (!Emit(rest, restLength, alias.size() - 2, out)) {
        *outOfMemory = true;
        return kUnknown;
      }
      return kInScope;
    }
    if (!entry.device.empty() && !device.empty()) {
      return PlaceDevice(entry.device.c_str(), entry.device.size(), rest, restLength, out,
                         outOfMemory);
    }
    return kElsewhere;
  }

  Match PlaceDevice(const wchar_t* name, std::size_t nameLength, const wchar_t* rest,
                    std::size_t restLength, WideString* out, bool* outOfMemory) const {
    if (device.empty()) {
      // The scope's volume has no known device: go through the letters.
      for (int i = 0; i < 26; ++i) {
        const Letter& entry = letters[i];
        if (!entry.device.empty() &&
            SameText(entry.device.c_str(), entry.device.size(), name, nameLength)) {
          return PlaceLetter(static_cast<wchar_t>(L'A' + i), rest, restLength, out, outOfMemory);
        }
      }
      return kUnknown;
    }
    if (!SameText(device.c_str(), device.size(), name, nameLength)) return kElsewhere;
    if (!Below(rest, restLength, relative.c_str(), relative.size())) return kElsewhere;
    if (!Emit(rest, restLength, relative.size(), out)) {
      *outOfMemory = true;
      return kUnknown;
    }
    return kInScope;
  }
};

VolumeMap::~VolumeMap() { DeleteObject(impl_); }

bool VolumeMap::Build(const Scope& scope) {
  DeleteObject(impl_);
  impl_ = NewObject<Impl>();
  if (impl_ == nullptr) return false;
  Impl& map = *impl_;
  if (!map.display.Assign(scope.display.c_str(), scope.display.size())) return false;
  map.isDirectory = scope.isDirectory;
  map.isVolume = scope.isVolume;

  bool outOfMemory = false;
  // The letters in use (subst letters included), so that only those are
  // asked; every letter when even that fails. Each QueryDosDeviceW costs
  // about 60 us under Wine.
  DWORD inUse = GetLogicalDrives();
  if (inUse == 0) inUse = (1u << 26) - 1;
  inUse |= (1u << (scope.target.c_str()[0] - L'A')) | (1u << (scope.display.c_str()[0] - L'A'));
  for (int i = 0; i < 26; ++i) {
    if ((inUse & (1u << i)) == 0) continue;
    const wchar_t name[3] = {static_cast<wchar_t>(L'A' + i), L':', L'\0'};
    Letter& entry = map.letters[i];
    WideString answer;
    if (!QueryDevice(name, &answer, &outOfMemory)) {
      if (outOfMemory) return false;
      continue;
    }
    entry.defined = true;
    const wchar_t* target = nullptr;
    std::size_t targetLength = 0;
    if (SubstTarget(answer, &target, &targetLength)) {
      if (!entry.subst.Assign(target, targetLength)) return false;
      const_cast<wchar_t*>(entry.subst.c_str())[0] = UpperLetter(target[0]);
    } else {
      entry.device = static_cast<WideString&&>(answer);
    }
  }
  // Subst chains resolved once here, so that a name needs one step.
  for (int pass = 0; pass < 26; ++pass) {
    bool changed = false;
    for (Letter& entry : map.letters) {
      if (entry.subst.empty()) continue;
      const Letter& next = map.letters[entry.subst.c_str()[0] - L'A'];
      if (next.subst.empty() || &next == &entry) continue;
      WideString resolved;
      if (!resolved.Assign(next.subst.c_str(), next.subst.size()) ||
          !resolved.Append(entry.subst.c_str() + 2, entry.subst.size() - 2)) {
        return false;
      }
      entry.subst = static_cast<WideString&&>(resolved);
      changed = true;
    }
    if (!changed) break;
  }

  // Where the scope's target lies: its volume's mount point and device.
  const WideString& target = scope.target;
  const std::size_t below = target.size();  // units of target
  if (!map.AddAlias(target.c_str(), below, L"", 0)) return false;
  WideString path;  // target with a trailing backslash, for the volume calls
  if (!path.Assign(target.c_str(), target.size()) || !path.Append(L"\\")) return false;
  WideString root;
  if (!root.Reserve(path.size() + 1)) return false;
  wchar_t* rootBuffer = const_cast<wchar_t*>(root.c_str());
  std::size_t rootLength = 3;
  if (GetVolumePathNameW(path.c_str(), rootBuffer, static_cast<DWORD>(path.size() + 2))) {
    rootBuffer[path.size() + 1] = L'\0';
    rootLength = std::wcslen(rootBuffer);
    if (rootLength < 3 || rootLength > path.size() ||
        CompareOrdinalNoCase(rootBuffer, rootLength, path.c_str(), rootLength) != 0) {
      rootLength = 3;
    }
  }
  if (!root.Assign(path.c_str(), rootLength)) return false;
  // The folder below the mount point (L"" at the root, else L"\\dir").
  const wchar_t* relative = target.c_str() + (rootLength - 1);
  std::size_t relativeLength =
      target.size() > rootLength - 1 ? target.size() - (rootLength - 1) : 0;
  if (relativeLength == 0) relative = L"";
  if (!map.relative.Assign(relative, relativeLength)) return false;

  wchar_t volumeName[64];
  std::memset(volumeName, 0, sizeof volumeName);
  if (GetVolumeNameForVolumeMountPointW(root.c_str(), volumeName, 64)) {
    volumeName[63] = L'\0';
    std::size_t length = std::wcslen(volumeName);
    // \\?\Volume{...}\ -> Volume{...} for QueryDosDeviceW
    if (length > 5 && std::wcsncmp(volumeName, L"\\\\?\\", 4) == 0 &&
        volumeName[length - 1] == L'\\') {
      volumeName[length - 1] = L'\0';
      WideString volumeDevice;
      if (QueryDevice(volumeName + 4, &volumeDevice, &outOfMemory)) {
        map.device = static_cast<WideString&&>(volumeDevice);
      } else if (outOfMemory) {
        return false;
      }
      volumeName[length - 1] = L'\\';
      // Every other place where this volume is mounted.
      for (DWORD units = 256; units <= 65536; units *= 2) {
        wchar_t* names = static_cast<wchar_t*>(std::calloc(units + 2, sizeof(wchar_t)));
        if (names == nullptr) return false;
        DWORD needed = 0;
        if (GetVolumePathNamesForVolumeNameW(volumeName, names, units, &needed)) {
          bool ok = true;
          for (const wchar_t* at = names; ok && *at != L'\0'; at += std::wcslen(at) + 1) {
            const std::size_t atLength = std::wcslen(at);
            if (atLength >= 3 && IsLetter(at[0]) && at[1] == L':' && at[2] == L'\\') {
              ok = map.AddAlias(at, atLength, relative, relativeLength);
            }
          }
          std::free(names);
          if (!ok) return false;
          break;
        }
        std::free(names);
        if (GetLastError() != ERROR_MORE_DATA) break;
      }
    }
  } else if (rootLength == 3) {
    const Letter& entry = map.letters[UpperLetter(root.c_str()[0]) - L'A'];
    if (!map.device.Assign(entry.device.c_str(), entry.device.size())) return false;
  }
  // A network drive: its share as the redirector names files on it.
  {
    const Letter& entry = map.letters[target.c_str()[0] - L'A'];
    const wchar_t* device = entry.device.c_str();
    std::size_t deviceEnd = 0;
    if (StartsWith(device, entry.device.size(), L"\\Device\\")) {
      deviceEnd = 8;
      while (deviceEnd < entry.device.size() && device[deviceEnd] != L'\\') ++deviceEnd;
    }
    const wchar_t* share = device + deviceEnd;
    std::size_t shareLength = entry.device.size() - deviceEnd;
    if (deviceEnd != 0 && IsRedirector(device, deviceEnd, share, shareLength)) {
      SkipRedirectorTags(&share, &shareLength);
      while (shareLength > 0 && share[shareLength - 1] == L'\\') --shareLength;
      if (!map.unc.Assign(share, shareLength) ||
          !map.unc.Append(target.c_str() + 2, target.size() - 2)) {
        return false;
      }
    }
  }
  // Other letters of the same device (a volume may have more than one).
  if (!map.device.empty()) {
    for (int i = 0; i < 26; ++i) {
      const Letter& entry = map.letters[i];
      if (entry.device.empty() || !SameText(entry.device.c_str(), entry.device.size(),
                                            map.device.c_str(), map.device.size())) {
        continue;
      }
      const wchar_t prefix[3] = {static_cast<wchar_t>(L'A' + i), L':', L'\0'};
      if (!map.AddAlias(prefix, 2, relative, relativeLength)) return false;
    }
  }
  return true;
}

VolumeMap::Match VolumeMap::Place(const wchar_t* name, std::size_t length, WideString* out,
                                  bool* outOfMemory) const {
  bool ignored = false;
  bool* failed = outOfMemory != nullptr ? outOfMemory : &ignored;
  *failed = false;
  if (impl_ == nullptr || name == nullptr || length == 0) return kUnknown;
  SplitName split;
  if (!Split(name, length, &split)) return kUnknown;
  if (split.network) {
    const WideString& unc = impl_->unc;
    if (unc.empty() || split.unc == nullptr ||
        !impl_->Below(split.unc, split.uncLength, unc.c_str(), unc.size())) {
      return kElsewhere;
    }
    if (!impl_->Emit(split.unc, split.uncLength, unc.size(), out)) {
      *failed = true;
      return kUnknown;
    }
    return kInScope;
  }
  if (split.letter != 0) {
    return impl_->PlaceLetter(split.letter, split.rest, split.restLength, out, failed);
  }
  return impl_->PlaceDevice(split.device, split.deviceLength, split.rest, split.restLength, out,
                            failed);
}

bool VolumeMap::IsScopeVolume(const wchar_t* name, std::size_t length) const {
  if (impl_ == nullptr || !impl_->isVolume || name == nullptr) return false;
  SplitName split;
  if (!Split(name, length, &split) || split.network) return false;
  // \Device\HarddiskVolume2 is the volume; \Device\HarddiskVolume2\ its root
  // folder, a directory like any other.
  if (split.restLength != 0) return false;
  if (split.letter != 0) {
    const Letter& entry = impl_->letters[split.letter - L'A'];
    if (!entry.subst.empty()) return false;
    if (split.letter == impl_->display.c_str()[0]) return true;
    return !entry.device.empty() && SameText(entry.device.c_str(), entry.device.size(),
                                             impl_->device.c_str(), impl_->device.size());
  }
  return !impl_->device.empty() &&
         SameText(split.device, split.deviceLength, impl_->device.c_str(), impl_->device.size());
}

}  // namespace survey
}  // namespace corvane
