// The disks below a scope's volume and every volume on them, for a survey of
// whole disks (CORVANE_FLAG_WHOLE_DISK).
//
// ReadDiskTable asks the system (the volumes' disk extents, the disks'
// devices; each volume's device and mount points through the device
// source) and keeps the answers as the system gave them; VolumeMap::Widen
// lays them out without calling it.
#ifndef CORVANE_SURVEY_DISK_TABLE_H_
#define CORVANE_SURVEY_DISK_TABLE_H_

#include <windows.h>

#include "base/array.h"
#include "base/wide_text.h"
#include "survey/scope.h"
#include "survey/volume_map.h"

namespace corvane {
namespace survey {

struct DiskTable {
  struct Disk {
    DWORD number = 0;   // N of \\.\PhysicalDriveN
    WideString device;  // QueryDosDeviceW(PhysicalDriveN): \Device\Harddisk1\DR1;
                        // empty when it named none
  };
  struct Volume {
    WideString name;          // \\?\Volume{...}\ (FindFirstVolumeW)
    WideString device;        // QueryDosDeviceW(Volume{...}): \Device\HarddiskVolume3;
                              // empty when it named none
    Array<WideString> paths;  // its mount points (GetVolumePathNamesForVolumeNameW)
    bool scope = false;       // the scope's own volume
  };
  Array<Disk> disks;      // the scope volume's disks, in the order of its extents
  Array<Volume> volumes;  // every volume with an extent on one of them
  // False when the scope's disks could not be learnt (then `disks` and
  // `volumes` are empty), or a volume could not be asked for its extents for
  // a reason other than having none (no disk below it, no medium).
  bool complete = false;
};

// `prefix` followed by `number` in decimal (L"PhysicalDrive" 1:
// PhysicalDrive1). False when memory ran out.
bool NumberedName(const wchar_t* prefix, DWORD number, WideString* name);

// Reads the table for the volume of the scope's target: the one mounted
// where `source` says the target lies (its volume name), else the volume of
// the target's drive letter. S_OK, or E_OUTOFMEMORY; whatever else fails
// leaves `complete` false.
HRESULT ReadDiskTable(const Scope& scope, DeviceSource* source, DiskTable* table);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_DISK_TABLE_H_
