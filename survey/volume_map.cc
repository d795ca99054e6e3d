#include "survey/volume_map.h"

#include "survey/stream_suffix.h"

#include <lm.h>
#include "survey/disk_table.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <utility>

#include "base/plain_new.h"
#include "base/thread_error_mode.h"

namespace corvane {
namespace survey {
namespace {

bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t UpperLetter(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

bool StartsWith(const wchar_t* text, std::size_t length, const wchar_t* prefix) {
  const std::size_t prefixLength = std::wcslen(prefix);
  return length >= prefixLength &&
         CompareOrdinalNoCase(text, prefixLength, prefix, prefixLength) == 0;
}

// The units of `answer` that name a mount point holding `path` (which ends
// in a backslash): the answer when it is a leading part of the path of at
// least X:\, else the drive's root.
std::size_t MountPointLength(const WideString& path, const wchar_t* answer, std::size_t length) {
  if (length < 3 || length > path.size() ||
      CompareOrdinalNoCase(answer, length, path.c_str(), length) != 0) {
    return 3;
  }
  return length;
}

// \\?\Volume{...}\ as GetVolumeNameForVolumeMountPointW answers it.
bool IsVolumeName(const WideString& name) {
  return name.size() > 5 && std::wcsncmp(name.c_str(), L"\\\\?\\", 4) == 0 &&
         name.c_str()[name.size() - 1] == L'\\';
}

// A drive letter as placement sees it.
struct Letter {
  WideString device;  // \Device\HarddiskVolume2; empty for a subst letter
  WideString subst;   // X:\dir, the subst letter's target; empty when none
  WideString share;   // a network drive's \server\share, as the redirector names it
  bool defined = false;
  bool asked = false;  // the source was asked for it
};

bool SameText(const wchar_t* a, std::size_t aLength, const wchar_t* b, std::size_t bLength) {
  return aLength == bLength && CompareOrdinalNoCase(a, aLength, b, bLength) == 0;
}

bool SameLength(const wchar_t* a, std::size_t aLength, const wchar_t* b) {
  return SameText(a, aLength, b, std::wcslen(b));
}

// A name split into a letter form (letter != 0, rest from the backslash
// after X:) or a device form (device \Device\Name, rest after it). A name
// on a network redirector also has its \server\share\... part (`unc`).
struct SplitName {
  wchar_t letter = 0;
  bool win32 = false;  // a letter form as Win32 gives it: X:\f, \\?\X:\f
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

// The \server\share\... part of a redirector's name (\Device\Mup\server\share,
// \Device\LanmanRedirector\;W:0000000000012345\server\share\dir) into
// `*share`, without trailing backslashes; empty for any other name. False
// when memory ran out.
bool RedirectorShare(const WideString& name, WideString* share) {
  share->Clear();
  const wchar_t* text = name.c_str();
  if (!StartsWith(text, name.size(), L"\\Device\\")) return true;
  std::size_t end = 8;
  while (end < name.size() && text[end] != L'\\') ++end;
  const wchar_t* rest = text + end;
  std::size_t restLength = name.size() - end;
  if (!IsRedirector(text, end, rest, restLength)) return true;
  SkipRedirectorTags(&rest, &restLength);
  while (restLength > 0 && rest[restLength - 1] == L'\\') --restLength;
  return share->Assign(rest, restLength);
}

bool Split(const wchar_t* name, std::size_t length, SplitName* split) {
  const wchar_t* text = name;
  std::size_t left = length;
  bool dosPrefix = false;
  bool win32 = true;
  for (const wchar_t* prefix :
       {L"\\??\\", L"\\\\?\\", L"\\\\.\\", L"\\GLOBAL??\\", L"\\DosDevices\\"}) {
    if (StartsWith(text, left, prefix)) {
      const std::size_t skip = std::wcslen(prefix);
      text += skip;
      left -= skip;
      dosPrefix = true;
      win32 = prefix[1] == L'\\';
      break;
    }
  }
  if (left >= 2 && IsLetter(text[0]) && text[1] == L':' && (left == 2 || text[2] == L'\\')) {
    split->letter = UpperLetter(text[0]);
    split->win32 = win32;
    split->rest = text + 2;
    split->restLength = left - 2;
    return true;
  }
  // \\server\share\... as image paths and folder windows give it.
  if (!dosPrefix && left > 2 && text[0] == L'\\' && text[1] == L'\\') {
    split->network = true;
    split->unc = text + 1;
    split->uncLength = left - 1;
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
// \\server\\share\\...: the length of component `index` (0: the server, 1:
// the share) and where it starts.
bool UncPart(const wchar_t* unc, std::size_t length, int index, const wchar_t** part,
             std::size_t* partLength) {
  std::size_t at = 0;
  for (int i = 0; i <= index; ++i) {
    if (at >= length || unc[at] != L'\\') return false;
    const std::size_t start = ++at;
    while (at < length && unc[at] != L'\\') ++at;
    *part = unc + start;
    *partLength = at - start;
  }
  return *partLength != 0;
}

// Whether `unc` names a share of the same name as the scope's `scopeUnc` on
// a server spelt otherwise.
bool SameShareElsewhere(const wchar_t* unc, std::size_t length, const wchar_t* scopeUnc,
                        std::size_t scopeLength) {
  const wchar_t* share = nullptr;
  const wchar_t* scopeShare = nullptr;
  const wchar_t* server = nullptr;
  const wchar_t* scopeServer = nullptr;
  std::size_t shareLength = 0, scopeShareLength = 0, serverLength = 0, scopeServerLength = 0;
  return UncPart(unc, length, 1, &share, &shareLength) &&
         UncPart(scopeUnc, scopeLength, 1, &scopeShare, &scopeShareLength) &&
         UncPart(unc, length, 0, &server, &serverLength) &&
         UncPart(scopeUnc, scopeLength, 0, &scopeServer, &scopeServerLength) &&
         SameText(share, shareLength, scopeShare, scopeShareLength) &&
         !SameText(server, serverLength, scopeServer, scopeServerLength);
}

}  // namespace

Lookup QueryDevice(const wchar_t* name, WideString* device) {
  for (DWORD units = 512;; units *= 2) {
    if (!device->Reserve(units)) return Lookup::kNoMemory;
    // Reserve made room for `units` and a terminator.
    wchar_t* buffer = const_cast<wchar_t*>(device->c_str());
    const DWORD got = QueryDosDeviceW(name, buffer, units);
    if (got != 0) {
      buffer[units] = L'\0';
      return device->Assign(buffer, std::wcslen(buffer)) ? Lookup::kFound : Lookup::kNoMemory;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || units >= 65536) return Lookup::kMissing;
  }
}

bool SubstTarget(const WideString& answer, const wchar_t** target, std::size_t* length) {
  const wchar_t* text = answer.c_str();
  if (answer.size() < 6 || std::wcsncmp(text, L"\\??\\", 4) != 0 || !IsLetter(text[4]) ||
      text[5] != L':') {
    return false;
  }
  *target = text + 4;
  *length = answer.size() - 4;
  while (*length > 2 && (*target)[*length - 1] == L'\\') --*length;
  return true;
}

Lookup SystemDevices::Letter(wchar_t letter, WideString* answer) {
  NoCriticalErrorBoxes noBoxes;
  const wchar_t name[3] = {letter, L':', L'\0'};
  return QueryDevice(name, answer);
}

DWORD SystemDevices::LettersInUse() { return GetLogicalDrives(); }

bool SystemDevices::MountPoint(const WideString& path, WideString* mountPoint) {
  NoCriticalErrorBoxes noBoxes;
  mountPoint->Clear();
  WideString answer;
  if (!answer.Reserve(path.size() + 1)) return false;
  wchar_t* buffer = const_cast<wchar_t*>(answer.c_str());
  if (!GetVolumePathNameW(path.c_str(), buffer, static_cast<DWORD>(path.size() + 2))) return false;
  buffer[path.size() + 1] = L'\0';
  return mountPoint->Assign(buffer, std::wcslen(buffer));
}

Lookup SystemDevices::VolumeName(const WideString& mountPoint, WideString* volumeName) {
  NoCriticalErrorBoxes noBoxes;
  wchar_t name[64];
  std::memset(name, 0, sizeof name);
  if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), name, 64)) return Lookup::kMissing;
  name[63] = L'\0';
  return volumeName->Assign(name) ? Lookup::kFound : Lookup::kNoMemory;
}

Lookup SystemDevices::VolumeDevice(const WideString& volumeName, WideString* device) {
  if (!IsVolumeName(volumeName)) return Lookup::kMissing;
  NoCriticalErrorBoxes noBoxes;
  // \\?\Volume{...}\ -> Volume{...} for QueryDosDeviceW
  WideString name;
  if (!name.Assign(volumeName.c_str() + 4, volumeName.size() - 5)) return Lookup::kNoMemory;
  return QueryDevice(name.c_str(), device);
}

HRESULT SystemDevices::VolumePaths(const WideString& volumeName, Array<WideString>* paths) {
  NoCriticalErrorBoxes noBoxes;
  for (DWORD units = 256; units <= 65536; units *= 2) {
    WideString names;
    if (!names.Reserve(units + 1)) return E_OUTOFMEMORY;
    wchar_t* list = const_cast<wchar_t*>(names.c_str());
    std::memset(list, 0, (units + 2) * sizeof(wchar_t));
    DWORD needed = 0;
    if (GetVolumePathNamesForVolumeNameW(volumeName.c_str(), list, units, &needed)) {
      for (const wchar_t* at = list; *at != L'\0'; at += std::wcslen(at) + 1) {
        WideString* mount = paths->Append();
        if (mount == nullptr || !mount->Assign(at)) return E_OUTOFMEMORY;
      }
      return S_OK;
    }
    if (GetLastError() != ERROR_MORE_DATA) return S_OK;
  }
  return S_OK;
}

HRESULT SystemDevices::Volumes(Array<OtherVolume>* volumes) {
  NoCriticalErrorBoxes noBoxes;
  wchar_t name[64];
  std::memset(name, 0, sizeof name);
  const HANDLE find = FindFirstVolumeW(name, 64);
  if (find == INVALID_HANDLE_VALUE) return S_OK;
  HRESULT hr = S_OK;
  do {
    name[63] = L'\0';
    WideString volume;
    if (!volume.Assign(name)) {
      hr = E_OUTOFMEMORY;
      break;
    }
    if (!IsVolumeName(volume)) continue;
    OtherVolume* other = volumes->Append();
    if (other == nullptr || VolumeDevice(volume, &other->device) == Lookup::kNoMemory) {
      hr = E_OUTOFMEMORY;
      break;
    }
    hr = VolumePaths(volume, &other->paths);
  } while (SUCCEEDED(hr) && FindNextVolumeW(find, name, 64));
  FindVolumeClose(find);
  return hr;
}

Namespace SystemDevices::ShareNamespace(const wchar_t* share) {
  NoCriticalErrorBoxes noBoxes;
  using GetClientInfoFn = NET_API_STATUS(NET_API_FUNCTION*)(LPWSTR, LPWSTR, LPWSTR, DWORD, LPBYTE*);
  const HMODULE netapi = GetModuleHandleW(L"netapi32.dll");
  const auto ask = netapi == nullptr ? nullptr
                                     : reinterpret_cast<GetClientInfoFn>(reinterpret_cast<void*>(
                                           GetProcAddress(netapi, "NetDfsGetClientInfo")));
  if (ask == nullptr) return Namespace::kUnknown;
  LPBYTE info = nullptr;
  const NET_API_STATUS status = ask(const_cast<LPWSTR>(share), nullptr, nullptr, 1, &info);
  if (info != nullptr) NetApiBufferFree(info);
  switch (status) {
    case NERR_Success:
      return Namespace::kDfs;
    // Not a root or link the client has met.
    case NERR_DfsNoSuchVolume:
    case ERROR_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return Namespace::kPlain;
    default:
      return Namespace::kUnknown;
  }
}

bool SystemDevices::IsThisMachine(const wchar_t* server, std::size_t length) {
  for (const wchar_t* name : {L"localhost", L"127.0.0.1", L"."}) {
    if (SameLength(server, length, name)) return true;
  }
  for (COMPUTER_NAME_FORMAT format :
       {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
    DWORD units = 0;
    GetComputerNameExW(format, nullptr, &units);
    if (units == 0) continue;
    WideString name;
    if (!name.Reserve(units)) return false;
    wchar_t* buffer = const_cast<wchar_t*>(name.c_str());
    if (GetComputerNameExW(format, buffer, &units) && units != 0 &&
        SameText(server, length, buffer, units)) {
      return true;
    }
  }
  return false;
}
// A volume or a disk of a whole-disk scope: its device and the name it is
// reported under (X:\, \\?\Volume{...}\ or \\.\PhysicalDriveN).
struct WholePart {
  WideString device;
  WideString root;
};

struct VolumeMap::Impl {
  DeviceSource* source = nullptr;
  // CORVANE_FLAG_WHOLE_DISK: the volumes of the disks, and the disks.
  bool widened = false;
  Array<WholePart> wholeVolumes;
  Array<WholePart> wholeDisks;
  Letter letters[26];  // each filled when first asked
  bool allLettersAsked = false;
  // The scope's mount point (X:\ or X:\mnt\), the volume mounted there
  // (empty when the system named none) and whether its other mount points
  // have been asked for.
  WideString mountPoint;
  WideString volumeName;
  bool volumeNameAsked = false;
  bool volumePathsAsked = false;
  WideString display;
  bool isDirectory = true;
  bool isVolume = false;
  // Letter space: the scope's target and every other place where its
  // volume is mounted, each with the scope's folder below it (X: or
  // X:\dir, no trailing backslash), standing for `display`.
  Array<WideString> aliases;
  // Device space: the scope's volume and its folder on that volume.
  WideString device;
  WideString relative;  // from the volume's root: L"" or L"\\dir"
  // A network scope; on this machine's own server, whose files have local
  // names that cannot be told from the share's.
  bool isNetwork = false;
  bool shareOnThisMachine = false;
  // A scope on a network drive or a network path: \\server\\share\\dir as the
  // redirector names it, and as its final name names it when that differs;
  // empty for a local scope.
  WideString unc;
  WideString finalUnc;
  // What each share met so far is to the DFS client.
  struct KnownShare {
    WideString share;  // \\server\share
    Namespace answer;
  };
  Array<KnownShare> shares;
  // The scope's final name, split: \Device\HarddiskVolume4 and \data (empty
  // device when unknown). Names given after a junction, a symbolic link or a
  // mount point, or with long names for the host's short ones, lie below it.
  WideString finalDevice;
  WideString finalRest;
  // Other volumes mounted in folders below a folder scope: each one's
  // device and its mount folder under the host's spelling (M:\mnt\data).
  struct InnerVolume {
    WideString device;
    WideString display;
  };
  Array<InnerVolume> inner;

  // A name on a volume mounted below the scope lies in the scope, whole.
  Placement PlaceInner(const wchar_t* name, std::size_t nameLength, const wchar_t* rest,
                       std::size_t restLength, WideString* out) const {
    for (const InnerVolume& volume : inner) {
      if (!SameText(volume.device.c_str(), volume.device.size(), name, nameLength)) continue;
      std::size_t length = restLength;
      while (length > 0 && rest[length - 1] == L'\\') --length;
      if (!out->Assign(volume.display.c_str(), volume.display.size()) ||
          !out->Append(rest, length)) {
        return Placement::kNoMemory;
      }
      return Placement::kInScope;
    }
    return Placement::kElsewhere;
  }

  // Records `volume` when one of its mount points lies at or below an alias
  // of the scope (X:\dir\sub\ below X:\dir). False when memory ran out.
  bool AddInner(const OtherVolume& volume, const WideString& deviceName) {
    if (deviceName.empty() ||
        SameText(deviceName.c_str(), deviceName.size(), device.c_str(), device.size())) {
      return true;
    }
    for (const WideString& path : volume.paths) {
      for (const WideString& alias : aliases) {
        const std::size_t at = alias.size();
        if (path.size() < at + 1 || path.c_str()[at] != L'\\' ||
            CompareOrdinalNoCase(path.c_str(), at, alias.c_str(), at) != 0) {
          continue;
        }
        const wchar_t* below = path.c_str() + at;
        std::size_t belowLength = path.size() - at;
        while (belowLength > 0 && below[belowLength - 1] == L'\\') --belowLength;
        if (belowLength > 0 && display.size() > 0 && display.c_str()[display.size() - 1] == L'\\') {
          ++below;
          --belowLength;
        }
        InnerVolume found;
        if (!found.device.Assign(deviceName.c_str(), deviceName.size()) ||
            !found.display.Assign(display.c_str(), display.size()) ||
            !found.display.Append(below, belowLength)) {
          return false;
        }
        return inner.Append(std::move(found));
      }
    }
    return true;
  }

  // What the share of `name` (\server\share\..., one leading backslash) is,
  // asked once per share; kUnknown with `*outOfMemory` set when memory ran
  // out.
  Namespace ShareOf(const wchar_t* name, std::size_t length, bool* outOfMemory) {
    const wchar_t* part = nullptr;
    std::size_t partLength = 0;
    if (!UncPart(name, length, 1, &part, &partLength)) return Namespace::kUnknown;
    const std::size_t shareLength = static_cast<std::size_t>(part - name) + partLength;
    for (const KnownShare& known : shares) {
      if (SameText(known.share.c_str() + 1, known.share.size() - 1, name, shareLength)) {
        return known.answer;
      }
    }
    KnownShare asked;
    if (!asked.share.Assign(L"\\") || !asked.share.Append(name, shareLength)) {
      *outOfMemory = true;
      return Namespace::kUnknown;
    }
    asked.answer = source->ShareNamespace(asked.share.c_str());
    const Namespace answer = asked.answer;
    if (!shares.Append(std::move(asked))) *outOfMemory = true;
    return answer;
  }

  // Places a name on a redirector by its \\server\\share\\... part.
  Placement PlaceNetwork(const wchar_t* name, std::size_t length, WideString* out) {
    if (unc.empty()) return Placement::kElsewhere;
    for (const WideString* scopeUnc : {&unc, &finalUnc}) {
      if (scopeUnc->empty() || !Below(name, length, scopeUnc->c_str(), scopeUnc->size())) {
        continue;
      }
      return Emit(name, length, scopeUnc->size(), out) ? Placement::kInScope : Placement::kNoMemory;
    }
    // The scope's share under another name of its server (a full name, an
    // address) may be the same files: not shown to be elsewhere; nor is a
    // share when either it or the scope's is a DFS namespace, whose links
    // lead to other shares.
    if (SameShareElsewhere(name, length, unc.c_str(), unc.size())) return Placement::kUnknown;
    bool outOfMemory = false;
    const bool plain = ShareOf(unc.c_str(), unc.size(), &outOfMemory) == Namespace::kPlain &&
                       ShareOf(name, length, &outOfMemory) == Namespace::kPlain;
    if (outOfMemory) return Placement::kNoMemory;
    return plain ? Placement::kElsewhere : Placement::kUnknown;
  }

  // Letter `letter` (upper case) as the source answers it; false when memory
  // ran out.
  bool Ask(wchar_t letter) {
    Letter& entry = letters[letter - L'A'];
    if (entry.asked) return true;
    WideString answer;
    const Lookup got = source->Letter(letter, &answer);
    if (got == Lookup::kNoMemory) return false;
    entry.asked = true;
    entry.defined = got == Lookup::kFound;
    if (!entry.defined) return true;
    const wchar_t* target = nullptr;
    std::size_t targetLength = 0;
    if (SubstTarget(answer, &target, &targetLength)) {
      if (!entry.subst.Assign(target, targetLength)) return false;
      const_cast<wchar_t*>(entry.subst.c_str())[0] = UpperLetter(target[0]);
      return true;
    }
    entry.device = std::move(answer);
    return RedirectorShare(entry.device, &entry.share);
  }

  // Every letter in use, for a device looked for among them: those that
  // GetLogicalDrives names (every letter when it fails) and the scope's.
  bool AskAllLetters() {
    if (allLettersAsked) return true;
    DWORD inUse = source->LettersInUse();
    if (inUse == 0) inUse = (1u << 26) - 1;
    if (!isNetwork) inUse |= 1u << (display.c_str()[0] - L'A');
    for (int i = 0; i < 26; ++i) {
      if ((inUse & (1u << i)) != 0 && !Ask(static_cast<wchar_t>(L'A' + i))) return false;
    }
    allLettersAsked = true;
    return true;
  }

  // The scope's volume name, asked once; false when memory ran out.
  bool AskVolumeName() {
    if (volumeNameAsked) return true;
    const Lookup got = source->VolumeName(mountPoint, &volumeName);
    if (got == Lookup::kNoMemory) return false;
    if (got != Lookup::kFound) volumeName.Clear();
    volumeNameAsked = true;
    return true;
  }

  // Every other place where the scope's volume is mounted, with the scope's
  // folder below it, as aliases; asked once. False when memory ran out.
  bool AskVolumePaths() {
    if (volumePathsAsked) return true;
    if (!AskVolumeName()) return false;
    if (IsVolumeName(volumeName)) {
      Array<WideString> paths;
      if (FAILED(source->VolumePaths(volumeName, &paths))) return false;
      for (const WideString& at : paths) {
        if (at.size() >= 3 && IsLetter(at.c_str()[0]) && at.c_str()[1] == L':' &&
            at.c_str()[2] == L'\\' &&
            !AddAlias(at.c_str(), at.size(), relative.c_str(), relative.size())) {
          return false;
        }
      }
    }
    volumePathsAsked = true;
    return true;
  }

  // A name on `name`'s device lies at or below the final name: written under
  // the host's spelling (kInScope); kElsewhere when it does not.
  Placement PlaceFinal(const wchar_t* name, std::size_t nameLength, const wchar_t* rest,
                       std::size_t restLength, WideString* out) const {
    if (finalDevice.empty() ||
        !SameText(finalDevice.c_str(), finalDevice.size(), name, nameLength) ||
        !Below(rest, restLength, finalRest.c_str(), finalRest.size())) {
      return Placement::kElsewhere;
    }
    return Emit(rest, restLength, finalRest.size(), out) ? Placement::kInScope
                                                         : Placement::kNoMemory;
  }

  bool AddAlias(const wchar_t* prefix, std::size_t prefixLength, const wchar_t* below,
                std::size_t belowLength) {
    while (prefixLength > 2 && prefix[prefixLength - 1] == L'\\') --prefixLength;
    for (const WideString& known : aliases) {
      if (known.size() == prefixLength + belowLength &&
          CompareOrdinalNoCase(known.c_str(), prefixLength, prefix, prefixLength) == 0 &&
          CompareOrdinalNoCase(known.c_str() + prefixLength, belowLength, below, belowLength) ==
              0) {
        return true;
      }
    }
    WideString alias;
    if (!alias.Assign(prefix, prefixLength) || !alias.Append(below, belowLength)) return false;
    const_cast<wchar_t*>(alias.c_str())[0] = UpperLetter(prefix[0]);
    return aliases.Append(std::move(alias));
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
    // A stream of the scope's file or folder (f.txt:Zone.Identifier, dir:s)
    // keeps it from being deleted: it is at the scope.
    if (rest[scopeLength] == L':' && scopeLength != 0) return true;
    if (!isDirectory) return false;
    return rest[scopeLength] == L'\\';
  }

  // A letter-form name as its volume's device and the path on it: subst
  // letters resolved (`*resolved` holds the text then). False when the
  // letter's device is unknown or memory ran out (`*noMemory`).
  bool LetterDevice(wchar_t letter, const wchar_t** rest, std::size_t* restLength,
                    WideString* resolved, const WideString** device, bool* noMemory) {
    *noMemory = false;
    for (int hop = 0; hop < 26; ++hop) {
      if (!Ask(letter)) {
        *noMemory = true;
        return false;
      }
      const Letter& entry = letters[letter - L'A'];
      if (!entry.defined) return false;
      if (entry.subst.empty()) {
        if (entry.device.empty()) return false;
        *device = &entry.device;
        return true;
      }
      WideString next;
      if (!next.Assign(entry.subst.c_str(), entry.subst.size()) ||
          !next.Append(*rest, *restLength)) {
        *noMemory = true;
        return false;
      }
      *resolved = std::move(next);
      letter = resolved->c_str()[0];
      *rest = resolved->c_str() + 2;
      *restLength = resolved->size() - 2;
    }
    return false;  // a loop of subst letters
  }

  // The volume of the disks that `device` names, or NULL.
  const WholePart* WholeVolume(const wchar_t* device, std::size_t length) const {
    for (const WholePart& part : wholeVolumes) {
      if (SameText(part.device.c_str(), part.device.size(), device, length)) return &part;
    }
    return nullptr;
  }

  // root + rest, trailing backslashes dropped but for the root's.
  static bool EmitWhole(const WholePart& part, const wchar_t* rest, std::size_t restLength,
                        WideString* out) {
    while (restLength > 0 && rest[restLength - 1] == L'\\') --restLength;
    if (restLength > 0 && rest[0] == L'\\') {
      ++rest;
      --restLength;
    }
    return out->Assign(part.root.c_str(), part.root.size()) && out->Append(rest, restLength);
  }

  // A name on a letter: through its subst chain, then the aliases, then the
  // letter's device. A Win32-form name that is not placed in the scope so
  // may come through a folder where the scope's volume is mounted: only
  // then are its mount points asked for.
  Placement PlaceLetter(wchar_t letter, const wchar_t* rest, std::size_t restLength, bool win32,
                        WideString* out) {
    if (!Ask(letter)) return Placement::kNoMemory;
    const Letter& entry = letters[letter - L'A'];
    if (!entry.defined) return Placement::kUnknown;
    if (!entry.subst.empty()) {
      WideString resolved;
      if (!resolved.Assign(entry.subst.c_str(), entry.subst.size()) ||
          !resolved.Append(rest, restLength)) {
        return Placement::kNoMemory;
      }
      for (int hop = 0; hop < 26; ++hop) {
        const wchar_t next = resolved.c_str()[0];
        if (!Ask(next)) return Placement::kNoMemory;
        const Letter& step = letters[next - L'A'];
        if (step.subst.empty()) {
          return PlaceLetter(next, resolved.c_str() + 2, resolved.size() - 2, win32, out);
        }
        WideString further;
        if (!further.Assign(step.subst.c_str(), step.subst.size()) ||
            !further.Append(resolved.c_str() + 2, resolved.size() - 2)) {
          return Placement::kNoMemory;
        }
        resolved = std::move(further);
      }
      return Placement::kUnknown;  // a loop of subst letters
    }
    Placement placed = PlaceOnLetter(letter, entry, rest, restLength, out);
    if (placed != Placement::kElsewhere || !win32 || volumePathsAsked) return placed;
    if (!AskVolumePaths()) return Placement::kNoMemory;
    return PlaceAlias(letter, rest, restLength, out, &placed) ? placed : Placement::kElsewhere;
  }

  // A name on one of the aliases of the scope: true, with `*placed`.
  bool PlaceAlias(wchar_t letter, const wchar_t* rest, std::size_t restLength, WideString* out,
                  Placement* placed) const {
    for (const WideString& alias : aliases) {
      if (alias.c_str()[0] != letter) continue;
      if (!Below(rest, restLength, alias.c_str() + 2, alias.size() - 2)) continue;
      *placed = Emit(rest, restLength, alias.size() - 2, out) ? Placement::kInScope
                                                              : Placement::kNoMemory;
      return true;
    }
    return false;
  }

  // A name on a letter that is no subst letter.
  Placement PlaceOnLetter(wchar_t letter, const Letter& entry, const wchar_t* rest,
                          std::size_t restLength, WideString* out) {
    Placement placed = Placement::kElsewhere;
    if (PlaceAlias(letter, rest, restLength, out, &placed)) return placed;
    if (!entry.share.empty()) {
      // A network drive: its share, then the name below it.
      WideString name;
      if (!name.Assign(entry.share.c_str(), entry.share.size()) || !name.Append(rest, restLength)) {
        return Placement::kNoMemory;
      }
      return PlaceNetwork(name.c_str(), name.size(), out);
    }
    if (!entry.device.empty()) {
      const Placement final =
          PlaceFinal(entry.device.c_str(), entry.device.size(), rest, restLength, out);
      if (final != Placement::kElsewhere) return final;
      const Placement inside =
          PlaceInner(entry.device.c_str(), entry.device.size(), rest, restLength, out);
      if (inside != Placement::kElsewhere) return inside;
    }
    if (!entry.device.empty() && !device.empty()) {
      return PlaceDevice(entry.device.c_str(), entry.device.size(), rest, restLength, out);
    }
    return isNetwork && shareOnThisMachine ? Placement::kUnknown : Placement::kElsewhere;
  }

  Placement PlaceDevice(const wchar_t* name, std::size_t nameLength, const wchar_t* rest,
                        std::size_t restLength, WideString* out) {
    const Placement final = PlaceFinal(name, nameLength, rest, restLength, out);
    if (final != Placement::kElsewhere) return final;
    const Placement inside = PlaceInner(name, nameLength, rest, restLength, out);
    if (inside != Placement::kElsewhere) return inside;
    if (device.empty()) {
      // The scope's volume has no known device: go through the letters.
      if (!AskAllLetters()) return Placement::kNoMemory;
      for (int i = 0; i < 26; ++i) {
        const Letter& entry = letters[i];
        if (!entry.device.empty() &&
            SameText(entry.device.c_str(), entry.device.size(), name, nameLength)) {
          return PlaceLetter(static_cast<wchar_t>(L'A' + i), rest, restLength, false, out);
        }
      }
      return Placement::kUnknown;
    }
    if (!SameText(device.c_str(), device.size(), name, nameLength)) return Placement::kElsewhere;
    if (!Below(rest, restLength, relative.c_str(), relative.size())) return Placement::kElsewhere;
    if (!Emit(rest, restLength, relative.size(), out)) return Placement::kNoMemory;
    return Placement::kInScope;
  }
};

VolumeMap::~VolumeMap() { DeleteObject(impl_); }

bool VolumeMap::Build(const Scope& scope, DeviceSource* source) {
  DeleteObject(impl_);
  impl_ = NewObject<Impl>();
  if (impl_ == nullptr) return false;
  Impl& map = *impl_;
  map.source = source;
  if (!map.display.Assign(scope.display.c_str(), scope.display.size())) return false;
  map.isDirectory = scope.isDirectory;
  map.isVolume = scope.isVolume;
  map.isNetwork = scope.isNetwork;
  const WideString& target = scope.target;
  if (scope.isNetwork) {
    // \\server\share\dir: the redirector's \server\share\dir, and the
    // final name's when the system gives another.
    const wchar_t* server = nullptr;
    std::size_t serverLength = 0;
    map.shareOnThisMachine =
        UncPart(target.c_str() + 1, target.size() - 1, 0, &server, &serverLength) &&
        source->IsThisMachine(server, serverLength);
    return map.unc.Assign(target.c_str() + 1, target.size() - 1) &&
           RedirectorShare(scope.finalName, &map.finalUnc);
  }

  // Where the scope's target lies: its volume's mount point and device. A
  // drive's root is its own mount point; below it the mount manager says.
  if (!map.AddAlias(target.c_str(), target.size(), L"", 0)) return false;
  WideString path;  // target with a trailing backslash
  if (!path.Assign(target.c_str(), target.size()) || !path.Append(L"\\")) return false;
  std::size_t rootLength = 3;
  if (target.size() > 2) {
    WideString answer;
    if (source->MountPoint(path, &answer)) {
      rootLength = MountPointLength(path, answer.c_str(), answer.size());
    }
  }
  if (!map.mountPoint.Assign(path.c_str(), rootLength)) return false;
  // The folder below the mount point (L"" at the root, else L"\\dir").
  const wchar_t* relative = target.c_str() + (rootLength - 1);
  std::size_t relativeLength =
      target.size() > rootLength - 1 ? target.size() - (rootLength - 1) : 0;
  if (relativeLength == 0) relative = L"";
  if (!map.relative.Assign(relative, relativeLength)) return false;

  const wchar_t letter = UpperLetter(target.c_str()[0]);
  if (!map.Ask(letter)) return false;
  if (rootLength == 3) {
    // The drive letter and the volume's name are links to the same device.
    if (!map.device.Assign(map.letters[letter - L'A'].device.c_str(),
                           map.letters[letter - L'A'].device.size())) {
      return false;
    }
  } else {
    // A volume mounted in a folder: its own device.
    if (!map.AskVolumeName()) return false;
    if (IsVolumeName(map.volumeName) &&
        source->VolumeDevice(map.volumeName, &map.device) == Lookup::kNoMemory) {
      return false;
    }
  }
  // A network drive: its share as the redirector names files on it.
  const Letter& drive = map.letters[letter - L'A'];
  if (!drive.share.empty() && (!map.unc.Assign(drive.share.c_str(), drive.share.size()) ||
                               !map.unc.Append(target.c_str() + 2, target.size() - 2))) {
    return false;
  }
  // The final name, split into its device and the rest.
  const WideString& final = scope.finalName;
  if (StartsWith(final.c_str(), final.size(), L"\\Device\\")) {
    std::size_t end = 8;
    while (end < final.size() && final.c_str()[end] != L'\\') ++end;
    if (!map.finalDevice.Assign(final.c_str(), end) ||
        !map.finalRest.Assign(final.c_str() + end, final.size() - end) ||
        !RedirectorShare(final, &map.finalUnc)) {
      return false;
    }
  }
  // A folder: volumes mounted in folders at or below it are in it, whole.
  // Only when some volume is mounted in a folder at all are the scope
  // volume's other mount points asked, as places where the scope is seen.
  if (scope.isDirectory && !scope.isVolume) {
    Array<OtherVolume> volumes;
    if (FAILED(source->Volumes(&volumes))) return false;
    bool inFolder = false;
    for (const OtherVolume& volume : volumes) {
      for (const WideString& at : volume.paths) inFolder = inFolder || at.size() > 3;
    }
    if (inFolder && !map.AskVolumePaths()) return false;
    for (const OtherVolume& volume : volumes) {
      // A volume whose device is not told is known by a letter of its own.
      const WideString* deviceName = &volume.device;
      for (std::size_t i = 0; deviceName->empty() && i < volume.paths.size(); ++i) {
        const WideString& at = volume.paths[i];
        if (at.size() == 3 && IsLetter(at.c_str()[0]) && at.c_str()[1] == L':') {
          const wchar_t other = UpperLetter(at.c_str()[0]);
          if (!map.Ask(other)) return false;
          deviceName = &map.letters[other - L'A'].device;
        }
      }
      if (!map.AddInner(volume, *deviceName)) return false;
    }
  }
  // Other letters of the same device (a volume may have more than one) are
  // placed by their device when a name on them is first seen.
  return true;
}

bool VolumeMap::Widen(const DiskTable& disks, wchar_t scopeLetter) {
  if (impl_ == nullptr) return false;
  Impl& map = *impl_;
  map.widened = true;
  const DWORD own = IsLetter(scopeLetter) ? 1u << (UpperLetter(scopeLetter) - L'A') : 0;
  for (const DiskTable::Volume& volume : disks.volumes) {
    WholePart* part = map.wholeVolumes.Append();
    if (part == nullptr || !part->device.Assign(volume.device.c_str(), volume.device.size())) {
      return false;
    }
    // Its letters: the roots it is mounted at.
    DWORD letters = 0;
    for (const WideString& path : volume.paths) {
      if (path.size() == 3 && IsLetter(path.c_str()[0]) && path.c_str()[1] == L':') {
        letters |= 1u << (UpperLetter(path.c_str()[0]) - L'A');
      }
    }
    if (volume.scope && ((letters & own) != 0 || letters == 0)) letters = own;
    if (letters == 0) {
      if (!part->root.Assign(volume.name.c_str(), volume.name.size())) return false;
      continue;
    }
    int first = 0;
    while ((letters & (1u << first)) == 0) ++first;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + first), L':', L'\\', L'\0'};
    if (!part->root.Assign(root)) return false;
  }
  for (const DiskTable::Disk& disk : disks.disks) {
    if (disk.device.empty()) continue;
    WholePart* part = map.wholeDisks.Append();
    if (part == nullptr || !part->device.Assign(disk.device.c_str(), disk.device.size()) ||
        !NumberedName(L"\\\\.\\PhysicalDrive", disk.number, &part->root)) {
      return false;
    }
  }
  return !map.wholeVolumes.failed() && !map.wholeDisks.failed();
}

const wchar_t* VolumeMap::ScopeVolumeRoot(const wchar_t* name, std::size_t length) const {
  if (impl_ == nullptr || name == nullptr) return nullptr;
  if (!impl_->widened) return IsScopeVolume(name, length) ? impl_->display.c_str() : nullptr;
  SplitName split;
  if (!Split(name, length, &split) || split.network) return nullptr;
  if (split.device != nullptr) {
    // A disk, named whole: \Device\Harddisk1\DR1.
    for (const WholePart& disk : impl_->wholeDisks) {
      if (SameText(disk.device.c_str(), disk.device.size(), split.device,
                   split.deviceLength + split.restLength)) {
        return disk.root.c_str();
      }
    }
  }
  if (split.restLength != 0) return nullptr;
  const wchar_t* device = split.device;
  std::size_t deviceLength = split.deviceLength;
  if (split.letter != 0) {
    if (!impl_->Ask(split.letter)) return nullptr;
    const Letter& entry = impl_->letters[split.letter - L'A'];
    if (!entry.subst.empty() || entry.device.empty()) return nullptr;
    device = entry.device.c_str();
    deviceLength = entry.device.size();
  }
  const WholePart* part = impl_->WholeVolume(device, deviceLength);
  return part != nullptr ? part->root.c_str() : nullptr;
}

Placement VolumeMap::Place(const wchar_t* name, std::size_t length, WideString* out) const {
  if (impl_ == nullptr || name == nullptr || length == 0) return Placement::kUnknown;
  // f.txt::$DATA and dir:$I30:$INDEX_ALLOCATION are the file and the folder.
  length = WithoutDefaultStream(name, length);
  SplitName split;
  if (!Split(name, length, &split)) return Placement::kUnknown;
  if (impl_->widened && !split.network) {
    // A name on a volume of the disks is in scope, wherever it lies there.
    const wchar_t* rest = split.rest;
    std::size_t restLength = split.restLength;
    const wchar_t* device = split.device;
    std::size_t deviceLength = split.deviceLength;
    WideString resolved;
    bool known = split.letter == 0;
    if (split.letter != 0) {
      const WideString* letterDevice = nullptr;
      bool noMemory = false;
      known = impl_->LetterDevice(split.letter, &rest, &restLength, &resolved, &letterDevice,
                                  &noMemory);
      if (noMemory) return Placement::kNoMemory;
      if (known) {
        device = letterDevice->c_str();
        deviceLength = letterDevice->size();
      }
    }
    const WholePart* part = known ? impl_->WholeVolume(device, deviceLength) : nullptr;
    if (part != nullptr) {
      return Impl::EmitWhole(*part, rest, restLength, out) ? Placement::kInScope
                                                           : Placement::kNoMemory;
    }
  }
  if (split.network) {
    if (split.unc == nullptr) return Placement::kElsewhere;
    return impl_->PlaceNetwork(split.unc, split.uncLength, out);
  }
  if (split.letter != 0) {
    return impl_->PlaceLetter(split.letter, split.rest, split.restLength, split.win32, out);
  }
  // A local device (a volume, \Device\Afd, a pipe) for a network scope.
  if (impl_->isNetwork) {
    return impl_->shareOnThisMachine ? Placement::kUnknown : Placement::kElsewhere;
  }
  return impl_->PlaceDevice(split.device, split.deviceLength, split.rest, split.restLength, out);
}

bool VolumeMap::IsScopeVolume(const wchar_t* name, std::size_t length) const {
  if (impl_ != nullptr && impl_->widened) return ScopeVolumeRoot(name, length) != nullptr;
  if (impl_ == nullptr || !impl_->isVolume || name == nullptr) return false;
  SplitName split;
  if (!Split(name, length, &split) || split.network) return false;
  // \Device\HarddiskVolume2 is the volume; \Device\HarddiskVolume2\ its root
  // folder, a directory like any other.
  if (split.restLength != 0) return false;
  if (split.letter != 0) {
    if (!impl_->Ask(split.letter)) return false;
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
