#include "survey/disk_table.h"

#include <winioctl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/unique_resource.h"

namespace corvane {
namespace survey {
namespace {

enum class Extents {
  kRead,
  kNoDisk,  // no disk below the volume, or no medium in its drive
  kFailed,
  kNoMemory,
};

// The numbers of the disks that hold the volume at `path` (\\?\Volume{...}
// or \\.\X:, without a trailing backslash), each once, appended to
// `*numbers`.
Extents ReadExtents(const wchar_t* path, Array<DWORD>* numbers) {
  // No access is needed for the query (FILE_ANY_ACCESS), so an account
  // that may not read the volume can still ask it.
  UniqueFileHandle volume(CreateFileW(path, 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!volume) return GetLastError() == ERROR_NOT_READY ? Extents::kNoDisk : Extents::kFailed;
  DWORD count = 4;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD bytes =
        static_cast<DWORD>(offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT));
    auto* extents = static_cast<VOLUME_DISK_EXTENTS*>(std::calloc(1, bytes));
    if (extents == nullptr) return Extents::kNoMemory;
    struct Owner {
      void* block;
      ~Owner() { std::free(block); }
    } owner{extents};
    DWORD got = 0;
    if (DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents,
                        bytes, &got, nullptr)) {
      const DWORD listed =
          extents->NumberOfDiskExtents < count ? extents->NumberOfDiskExtents : count;
      for (DWORD i = 0; i < listed; ++i) {
        const DWORD number = extents->Extents[i].DiskNumber;
        bool known = false;
        for (DWORD n : *numbers) known = known || n == number;
        if (!known && !numbers->Append(DWORD{number})) {
          return Extents::kNoMemory;
        }
      }
      // Some file systems answer with no extent at all (Wine's do): no disk.
      return listed != 0 ? Extents::kRead : Extents::kNoDisk;
    }
    const DWORD error = GetLastError();
    // A volume on more disks than the buffer holds says how many.
    if (error == ERROR_MORE_DATA && extents->NumberOfDiskExtents > count &&
        extents->NumberOfDiskExtents <= 4096) {
      count = extents->NumberOfDiskExtents;
      continue;
    }
    // The volume manager answers for every volume on a disk; file systems
    // and drivers of other volumes (optical, network, RAM drives) do not
    // know the request. An empty drive has nothing mounted.
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_NOT_READY || error == ERROR_INVALID_PARAMETER) {
      return Extents::kNoDisk;
    }
    return Extents::kFailed;
  }
  return Extents::kFailed;
}

bool SameName(const WideString& a, const WideString& b) {
  return !a.empty() && CompareOrdinalNoCase(a.c_str(), a.size(), b.c_str(), b.size()) == 0;
}

// Volume{...} of \\?\Volume{...}\ for QueryDosDeviceW, and \\?\Volume{...}
// for CreateFileW (which opens the root folder when given the backslash).
bool VolumeNames(const wchar_t* name, WideString* device, WideString* open) {
  const std::size_t length = std::wcslen(name);
  if (length < 6 || name[length - 1] != L'\\') return false;
  return open->Assign(name, length - 1) && device->Assign(name + 4, length - 5);
}

// Fills in the device and mount points of a volume of the disks.
HRESULT AddVolume(const WideString& name, DeviceSource* source, DiskTable* table) {
  DiskTable::Volume* volume = table->volumes.Append();
  if (volume == nullptr || !volume->name.Assign(name.c_str(), name.size())) return E_OUTOFMEMORY;
  if (source->VolumeDevice(name, &volume->device) == Lookup::kNoMemory) return E_OUTOFMEMORY;
  return source->VolumePaths(name, &volume->paths);
}

}  // namespace

bool NumberedName(const wchar_t* prefix, DWORD number, WideString* name) {
  wchar_t digits[11];
  std::size_t at = 10;
  digits[at] = L'\0';
  do {
    digits[--at] = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0);
  return name->Assign(prefix) && name->Append(digits + at);
}

HRESULT ReadDiskTable(const Scope& scope, DeviceSource* source, DiskTable* table) {
  table->complete = false;
  const wchar_t letter = scope.target.c_str()[0];
  // The scope's volume: the one mounted where its target lies, by its
  // name; else by its drive letter.
  WideString path, mountPoint, volumeName;
  if (!path.Assign(scope.target.c_str(), scope.target.size()) || !path.Append(L"\\")) {
    return E_OUTOFMEMORY;
  }
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  if (!source->MountPoint(path, &mountPoint) && !mountPoint.Assign(root)) return E_OUTOFMEMORY;
  if (source->VolumeName(mountPoint, &volumeName) == Lookup::kNoMemory) return E_OUTOFMEMORY;
  WideString letterDevice;
  if (source->Letter(letter, &letterDevice) == Lookup::kNoMemory) return E_OUTOFMEMORY;
  WideString scopeOpen, scopeDevice;
  if (!volumeName.empty()) {
    if (!VolumeNames(volumeName.c_str(), &scopeDevice, &scopeOpen)) return S_OK;
  } else {
    const wchar_t open[] = {L'\\', L'\\', L'.', L'\\', letter, L':', L'\0'};
    if (!scopeOpen.Assign(open)) return E_OUTOFMEMORY;
  }
  Array<DWORD> numbers;
  switch (ReadExtents(scopeOpen.c_str(), &numbers)) {
    case Extents::kRead:
      break;
    case Extents::kNoMemory:
      return E_OUTOFMEMORY;
    default:
      return S_OK;
  }
  bool complete = !numbers.empty();
  for (DWORD number : numbers) {
    DiskTable::Disk* disk = table->disks.Append();
    if (disk == nullptr) return E_OUTOFMEMORY;
    disk->number = number;
    WideString name;
    if (!NumberedName(L"PhysicalDrive", number, &name)) return E_OUTOFMEMORY;
    const Lookup got = QueryDevice(name.c_str(), &disk->device);
    if (got == Lookup::kNoMemory) return E_OUTOFMEMORY;
    // A disk whose device is unknown: handles to it cannot be recognised.
    if (got != Lookup::kFound) complete = false;
  }

  // Every volume of the system, asked which disks hold it.
  bool scopeListed = false;
  wchar_t name[MAX_PATH + 1];
  std::memset(name, 0, sizeof name);
  UniqueFindVolume search(FindFirstVolumeW(name, MAX_PATH));
  if (!search) complete = false;
  while (search) {
    name[MAX_PATH] = L'\0';
    WideString device, open;
    if (VolumeNames(name, &device, &open)) {
      Array<DWORD> on;
      const Extents got = ReadExtents(open.c_str(), &on);
      if (got == Extents::kNoMemory) return E_OUTOFMEMORY;
      if (got == Extents::kFailed) complete = false;
      bool ours = false;
      for (DWORD n : on) {
        for (DWORD d : numbers) ours = ours || n == d;
      }
      if (ours) {
        WideString listed;
        if (!listed.Assign(name)) return E_OUTOFMEMORY;
        const HRESULT hr = AddVolume(listed, source, table);
        if (FAILED(hr)) return hr;
        // The scope's own: by its name, else by its letter's device.
        DiskTable::Volume& added = table->volumes[table->volumes.size() - 1];
        added.scope = volumeName.empty() ? SameName(added.device, letterDevice)
                                         : SameName(volumeName, listed);
        scopeListed = scopeListed || added.scope;
      }
    }
    if (!FindNextVolumeW(search.get(), name, MAX_PATH)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) complete = false;
      break;
    }
  }
  // The scope's own volume is in scope even when the search missed it.
  if (!scopeListed) {
    if (!volumeName.empty()) {
      const HRESULT hr = AddVolume(volumeName, source, table);
      if (FAILED(hr)) return hr;
    } else {
      DiskTable::Volume* volume = table->volumes.Append();
      if (volume == nullptr || !volume->device.Assign(letterDevice.c_str(), letterDevice.size()) ||
          !AppendText(&volume->paths, root)) {
        return E_OUTOFMEMORY;
      }
    }
    table->volumes[table->volumes.size() - 1].scope = true;
  }
  if (numbers.failed() || table->disks.failed() || table->volumes.failed()) return E_OUTOFMEMORY;
  table->complete = complete;
  return S_OK;
}

}  // namespace survey
}  // namespace corvane
