// Where a file's object name lies relative to a scope, decided by the
// identity of its device and volume, never by serial number alone.
//
// Two steps: ReadDeviceTable asks the system once per run (drive letters,
// subst letters, the scope's mount point, volume name and device, the
// volume's other mount points; a network drive's share is in its letter's
// device), and VolumeMap lays that table out for the scope and places names
// over it without calling the system, so that tests drive it from rows.
#ifndef CORVANE_SURVEY_VOLUME_MAP_H_
#define CORVANE_SURVEY_VOLUME_MAP_H_

#include <windows.h>

#include <cstddef>

#include "base/array.h"
#include "base/wide_text.h"
#include "survey/scope.h"

namespace corvane {
namespace survey {

// The answer of a look-up that can miss or run out of memory.
enum class Lookup {
  kFound,
  kMissing,   // the system knows no such name
  kNoMemory,  // an allocation failed
};

// The current mapping of a DOS device name (the first string that
// QueryDosDeviceW answers for X: or Volume{...}), grown to any length.
Lookup QueryDevice(const wchar_t* name, WideString* device);

// Every mount point of the volume \\?\Volume{...}\ (X:\, X:\mnt\), appended
// to `*paths` (GetVolumePathNamesForVolumeNameW); none when the system names
// none. False only when memory ran out.
bool ReadMountPoints(const wchar_t* volumeName, Array<WideString>* paths);

// A subst letter's device answer is \??\X:\dir (or \??\X:): points `*target`
// at X:\dir inside `answer`, without trailing backslashes but the root's.
// False for any other answer (a device such as \Device\HarddiskVolume2).
bool SubstTarget(const WideString& answer, const wchar_t** target, std::size_t* length);

// The system's answers that placement needs, as the system gave them.
struct DeviceTable {
  struct Letter {
    bool defined = false;  // QueryDosDeviceW knows X: (false also when not asked)
    WideString answer;     // its answer: \Device\HarddiskVolume2, \??\M:\dir
                           // (a subst letter), \Device\LanmanRedirector\;W:0...\server\share
  };
  Letter letters[26];  // A: to Z:
  // The mount point that holds the scope's target (GetVolumePathNameW), in
  // letter form with its trailing backslash: M:\ or M:\mnt\. Always a
  // leading part of the target.
  WideString mountPoint;
  // The volume mounted there (GetVolumeNameForVolumeMountPointW):
  // \\?\Volume{...}\, empty when the system named none; its device
  // (QueryDosDeviceW of Volume{...}), empty when unknown; and every mount
  // point of the volume (GetVolumePathNamesForVolumeNameW): X:\, X:\mnt\.
  WideString volumeName;
  WideString volumeDevice;
  Array<WideString> volumePaths;
};

// Reads the table for `scope`: the letters in use (GetLogicalDrives, and
// every letter when it fails; the scope's own letters always) and the
// volume of the scope's target. S_OK, or E_OUTOFMEMORY. Calls that fail
// leave their part of the table empty.
HRESULT ReadDeviceTable(const Scope& scope, DeviceTable* table);

// Where a name lies relative to the scope.
enum class Placement {
  kInScope,    // at or below the scope; the drive-letter path was written
  kElsewhere,  // shown to be on another device or volume, or outside the scope
  kUnknown,    // could not be placed (no name, an unknown device)
  kNoMemory,   // an allocation failed before the name was placed
};

struct DiskTable;

// A scope laid out over a device table. Makes no system call.
class VolumeMap {
 public:
  VolumeMap() = default;
  VolumeMap(const VolumeMap&) = delete;
  VolumeMap& operator=(const VolumeMap&) = delete;
  ~VolumeMap();

  // Lays out `scope` over `table`: subst chains resolved, the places where
  // the scope can be seen in letter form, its volume's device and its share
  // on a network drive. False when memory ran out.
  bool Build(const Scope& scope, const DeviceTable& table);

  // Places an object name (`length` units, not necessarily terminated) such
  // as \??\M:\f.txt, M:\f.txt, \Device\HarddiskVolume2\f.txt or
  // \Device\Mup\server\share\f.txt. For kInScope writes the path under the
  // scope's letter into `*out`; otherwise `*out` is unspecified.
  Placement Place(const wchar_t* name, std::size_t length, WideString* out) const;

  // For CORVANE_FLAG_WHOLE_DISK, after Build: every volume of `disks` is in
  // scope as a whole, under its drive letter (the scope's target letter for
  // the scope's own volume, else its first in alphabetical order) or its
  // volume name when it has none; a handle to a disk itself is the disk,
  // as \\.\PhysicalDriveN. Names on no volume of the disks are placed as
  // Build's scope places them. False when memory ran out.
  bool Widen(const DiskTable& disks, wchar_t scopeLetter);

  // What a volume handle's name stands for when IsScopeVolume holds: the
  // drive root (X:\), a volume name (\\?\Volume{...}\) or a disk
  // (\\.\PhysicalDriveN), valid as long as the map; else NULL.
  const wchar_t* ScopeVolumeRoot(const wchar_t* name, std::size_t length) const;

  // Whether a volume handle's name (\Device\HarddiskVolume2, \??\M:, with
  // nothing after it: a trailing backslash names the root folder) is the
  // scope's volume, for a scope that is a whole volume; the volume is then
  // reported as its drive root.
  bool IsScopeVolume(const wchar_t* name, std::size_t length) const;

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_VOLUME_MAP_H_
