// What a survey covers: the path a host named, checked and resolved once.
#ifndef CORVANE_SURVEY_SCOPE_H_
#define CORVANE_SURVEY_SCOPE_H_

#include <windows.h>

#include "base/wide_text.h"

namespace corvane {
namespace survey {

// A scope in the host's own terms and in the system's.
struct Scope {
  wchar_t letter = 0;        // the drive letter the host named, upper case; 0
                             // for a network path
  WideString display;        // the scope in drive-letter form under that letter:
                             // L"D:\\", L"D:\\dir" or L"D:\\dir\\f.txt" (no trailing
                             // backslash but for the root); a network path as
                             // L"\\\\server\\share\\" (the share's root) or
                             // L"\\\\server\\share\\dir"
  WideString target;         // the same place with subst letters replaced by
                             // their targets: L"D:" for a volume's root, else
                             // like `display` (no trailing backslash at all:
                             // L"\\\\server\\share" for a share's root)
  WideString finalName;      // a folder's or file's final name as the system
                             // gives it (GetFinalPathNameByHandleW, normalized, NT
                             // form: \Device\HarddiskVolume4\data), after
                             // junctions, symbolic links and mount points and
                             // with long names; empty for a volume, or unknown
  bool isVolume = false;     // a whole volume (a bare drive of its own volume)
  bool isDirectory = false;  // a folder, or a volume
  bool isNetwork = false;    // a network path (\\server\share\...), never a volume
};

// The longest drive-letter path a scope may have: the platform's 32,767
// units of a native path, less the four of its \??\ prefix.
constexpr std::size_t kMaxScopeUnits = 32767 - 4;

// Checks and resolves `path` into `*scope`:
//   E_INVALIDARG: NULL, empty, relative or drive-relative ("x\\y", "D:x"), a
//                 network path without a share (\\server, \\server\), or a
//                 device path other than \\?\D:\... and \\?\UNC\server\share...
//   HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE): longer than the platform
//                 allows (kMaxScopeUnits once normalised, or more than 32,767
//                 units as given)
//   HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND): a folder
//                 or file that does not exist; a bare drive needs only its
//                 volume (ERROR_PATH_NOT_FOUND when the letter names none);
//                 other errors of GetFileAttributesW likewise (ERROR_BAD_NETPATH,
//                 ERROR_BAD_NET_NAME: a server or share that does not answer)
//   E_OUTOFMEMORY
// `..`, `.` and forward slashes are normalised with GetFullPathNameW, which
// needs no current directory for a path that names its drive and root (the
// \\?\ prefix is taken off first, so \\?\D:\a\..\b is D:\b as well, and
// \\?\UNC\server\share\x is \\server\share\x), nor goes above a share. A
// subst letter (QueryDosDeviceW answers \??\X:\dir) is a folder scope of
// its target; a drive exists when QueryDosDeviceW knows its letter, a folder
// or file (a share's root is a folder) when GetFileAttributesW finds it (on
// the subst target; a network path through \\?\UNC\, on the host's thread,
// as long as the redirector takes to answer). A folder
// or file is then opened once, for its attributes only (FILE_READ_ATTRIBUTES,
// every sharing mode, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL,
// so that a cloud placeholder is not fetched), for its final name; when that
// fails the name stays empty and only the host's spelling is matched. Leaves
// `*scope` in an unspecified but destructible state on failure.
HRESULT ResolveScope(LPCWSTR path, Scope* scope);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_SCOPE_H_
