// What a survey covers: the path a host named, checked and resolved once.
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

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_SCOPE_H_
