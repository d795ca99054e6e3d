// Where a file's object name lies relative to a scope, decided by the
// identity of its device and volume, never by serial number alone.
//
// A DeviceSource answers the system's part (drive letters, subst letters,
// the scope's mount point, volume name and device, the volume's other mount
// points; a network drive's share is in its letter's device), and VolumeMap
// lays the scope out over it and places names, asking the source only for
// what a name needs, once each, so that tests drive it from rows in memory:
//   - a letter when a name on it is first seen; GetLogicalDrives only when
//     a device must be looked for among all the letters;
//   - the scope's mount point only for a scope below a drive's root;
//   - the scope's volume name and its other mount points only when a
//     Win32-form name (X:\f, \\?\X:\f: image paths, folder windows) on a
//     letter is not placed in the scope by the letters, as it may come
//     through a folder where the volume is mounted as well. Object names of
//     files never do: Windows names them on the volume's own device, Wine
//     under the drive's letter (it has no folder mount points).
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

// A subst letter's device answer is \??\X:\dir (or \??\X:): points `*target`
// at X:\dir inside `answer`, without trailing backslashes but the root's.
// False for any other answer (a device such as \Device\HarddiskVolume2).
bool SubstTarget(const WideString& answer, const wchar_t** target, std::size_t* length);

// What a share (\\server\share) is to the DFS client.
enum class Namespace {
  kPlain,    // a share of its server, not a namespace the client knows
  kDfs,      // a DFS root or link: its files may lie on any other share
  kUnknown,  // the client could not say
};

// A volume other than the scope's: its device (empty when unknown) and its
// mount points (X:\, X:\mnt\data\).
struct OtherVolume {
  WideString device;
  Array<WideString> paths;
};

// The system's answers that placement needs, asked only when placement
// first needs each one (under Wine GetLogicalDrives costs about 37 server
// requests and each QueryDosDeviceW 3). A map asks its source from the
// thread that places names.
class DeviceSource {
 public:
  // QueryDosDeviceW of X: (its first string): \Device\HarddiskVolume2, \??\M:\dir
  // (a subst letter), \Device\LanmanRedirector\;W:0...\server\share.
  virtual Lookup Letter(wchar_t letter, WideString* answer) = 0;
  // GetLogicalDrives: bit i stands for letter A + i; 0 when it fails.
  virtual DWORD LettersInUse() = 0;
  // GetVolumePathNameW of `path` (ending in a backslash): the mount point
  // that holds it, with its trailing backslash. False when it fails or
  // memory ran out (`*mountPoint` is then empty).
  virtual bool MountPoint(const WideString& path, WideString* mountPoint) = 0;
  // GetVolumeNameForVolumeMountPointW of a mount point: \\?\Volume{...}\.
  virtual Lookup VolumeName(const WideString& mountPoint, WideString* volumeName) = 0;
  // QueryDosDeviceW of Volume{...} for the volume name \\?\Volume{...}\.
  virtual Lookup VolumeDevice(const WideString& volumeName, WideString* device) = 0;
  // GetVolumePathNamesForVolumeNameW: every mount point of the volume (X:\,
  // X:\mnt\), appended to `*paths`. S_OK (also when the call fails: no
  // paths), or E_OUTOFMEMORY.
  virtual HRESULT VolumePaths(const WideString& volumeName, Array<WideString>* paths) = 0;
  // For a folder scope: every volume (FindFirstVolumeW) with its device and
  // mount points, appended to `*volumes`. S_OK (none when the list fails),
  // or E_OUTOFMEMORY.
  virtual HRESULT Volumes(Array<OtherVolume>* volumes) = 0;
  // For a network scope: what a share (\\server\share, terminated) is.
  virtual Namespace ShareNamespace(const wchar_t* share) = 0;
  // For a network scope: whether `server` (`length` units) is this machine
  // under a name the system gives it (localhost, 127.0.0.1, its NetBIOS, DNS
  // host or full DNS name), whose files then also have local names.
  virtual bool IsThisMachine(const wchar_t* server, std::size_t length) = 0;

 protected:
  ~DeviceSource() = default;
};

// The system as the source: each call with no hard-error boxes on the
// calling thread (base/thread_error_mode.h), whichever thread places.
class SystemDevices final : public DeviceSource {
 public:
  Lookup Letter(wchar_t letter, WideString* answer) override;
  DWORD LettersInUse() override;
  bool MountPoint(const WideString& path, WideString* mountPoint) override;
  Lookup VolumeName(const WideString& mountPoint, WideString* volumeName) override;
  Lookup VolumeDevice(const WideString& volumeName, WideString* device) override;
  HRESULT VolumePaths(const WideString& volumeName, Array<WideString>* paths) override;
  HRESULT Volumes(Array<OtherVolume>* volumes) override;
  // NetDfsGetClientInfo from the DFS client's cache, looked up at run time
  // (kUnknown where the system has none).
  Namespace ShareNamespace(const wchar_t* share) override;
  bool IsThisMachine(const wchar_t* server, std::size_t length) override;
};

// Where a name lies relative to the scope.
enum class Placement {
  kInScope,    // at or below the scope; the drive-letter path was written
  kElsewhere,  // shown to be on another device or volume, or outside the scope
  kUnknown,    // could not be placed (no name, an unknown device)
  kNoMemory,   // an allocation failed before the name was placed
};

struct DiskTable;

// A scope laid out over a device source. Not for use from two threads at
// once: placing a name may ask the source and fill the map's copy of its
// answers.
class VolumeMap {
 public:
  VolumeMap() = default;
  VolumeMap(const VolumeMap&) = delete;
  VolumeMap& operator=(const VolumeMap&) = delete;
  ~VolumeMap();

  // Lays out `scope` over `source`, which must outlive the map's use: the
  // places where the scope can be seen in letter form, its volume's device,
  // its share on a network drive or as a network path, and for a folder the
  // volumes mounted in folders at or below it (each in the scope whole,
  // reported under its mount folder). Asks the source for the scope's
  // letter, and for a scope below a drive's root its mount point (and, for
  // a folder where a volume is mounted, that volume's name and device).
  // False when memory ran out.
  bool Build(const Scope& scope, DeviceSource* source);

  // Places an object name (`length` units, not necessarily terminated) such
  // as \??\M:\f.txt, M:\f.txt, \Device\HarddiskVolume2\f.txt or
  // \Device\Mup\server\share\f.txt. For kInScope writes the path under the
  // scope's letter into `*out`; otherwise `*out` is unspecified. kNoMemory
  // also when memory ran out for an answer of the source.
  Placement Place(const wchar_t* name, std::size_t length, WideString* out) const;

  // For CORVANE_FLAG_WHOLE_DISK, after Build: every volume of `disks` is in
  // scope as a whole, under its drive letter (the scope's target letter for
  // the scope's own volume, else its first root mount point in alphabetical
  // order) or its volume name when it has none; a handle to a disk itself
  // is the disk, as \\.\PhysicalDriveN. Names on no volume of the disks are
  // placed as Build's scope places them. False when memory ran out.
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
