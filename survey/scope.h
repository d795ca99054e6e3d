// What a survey covers, and where a file's object name lies relative to it.
#ifndef CORVANE_SURVEY_SCOPE_H_
#define CORVANE_SURVEY_SCOPE_H_

#include <windows.h>

#include "base/wide_text.h"

namespace corvane {
namespace survey {

// A scope in the host's own terms and in the system's.
struct Scope {
  wchar_t letter = 0;        // the drive letter the host named, upper case
  WideString display;        // the scope in drive-letter form under that letter:
                             // L"D:\\", L"D:\\dir" or L"D:\\dir\\f.txt" (no trailing
                             // backslash but for the root)
  WideString target;         // the same place with subst letters replaced by
                             // their targets: L"D:" for a volume's root, else
                             // like `display` (no trailing backslash at all)
  bool isVolume = false;     // a whole volume (a bare drive of its own volume)
  bool isDirectory = false;  // a folder, or a volume
};

// The longest drive-letter path a scope may have: the platform's 32,767
// units of a native path, less the four of its \??\ prefix.
constexpr std::size_t kMaxScopeUnits = 32767 - 4;

// Checks and resolves `path` into `*scope`:
//   E_INVALIDARG: NULL, empty, relative or drive-relative ("x\\y", "D:x"), UNC
//                 (\\server\share, \\?\UNC\...), or a device path other than
//                 \\?\D:\...
//   HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE): longer than the platform
//                 allows (kMaxScopeUnits once normalised, or more than 32,767
//                 units as given)
//   HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND): a folder
//                 or file that does not exist; a bare drive needs only its
//                 volume (ERROR_PATH_NOT_FOUND when the letter names none)
//   E_OUTOFMEMORY
// `..`, `.` and forward slashes are normalised with GetFullPathNameW, which
// needs no current directory for a path that names its drive and root (the
// \\?\ prefix is taken off first, so \\?\D:\a\..\b is D:\b as well). A
// subst letter (QueryDosDeviceW answers \??\X:\dir) is a folder scope of
// its target; a drive exists when QueryDosDeviceW knows its letter, a folder
// or file when GetFileAttributesW finds it (on the subst target). Leaves
// `*scope` in an unspecified but destructible state on failure.
HRESULT ResolveScope(LPCWSTR path, Scope* scope);

// The system's drive letters (GetLogicalDrives) and the devices behind them,
// read once per run (QueryDosDeviceW), so that an object name of a file as the platform gives
// it can be put in the scope's terms by identity, never by serial alone.
class VolumeMap {
 public:
  enum Match {
    kInScope,    // lies at or below the scope; *out holds its drive-letter path
    kElsewhere,  // shown to be on another device or volume, or outside the scope
    kUnknown,    // could not be placed (no name, an unknown device)
  };

  VolumeMap() = default;
  VolumeMap(const VolumeMap&) = delete;
  VolumeMap& operator=(const VolumeMap&) = delete;
  ~VolumeMap();

  // Reads the letters and devices for `scope`. False when memory ran out.
  bool Build(const Scope& scope);

  // Places an object name (`length` units, not necessarily terminated) such
  // as \??\M:\f.txt, M:\f.txt or \Device\HarddiskVolume2\f.txt. For
  // kInScope writes the path under the scope's letter into `*out`. False in
  // `*outOfMemory` (may be null) tells a failed allocation from kElsewhere.
  Match Place(const wchar_t* name, std::size_t length, WideString* out,
              bool* outOfMemory = nullptr) const;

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

#endif  // CORVANE_SURVEY_SCOPE_H_
