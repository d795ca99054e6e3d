// The drive key of a run and the on-drive test.
#ifndef CORVANE_DETECT_DRIVE_KEY_H_
#define CORVANE_DETECT_DRIVE_KEY_H_

#include <windows.h>

namespace corvane {

// The first byte of the run's path, unchanged, then ":\"; the empty string
// when the path is empty.
struct DriveKey {
  char text[MAX_PATH];
};

DriveKey MakeDriveKey(const char* path);

// True when `path` is at least 3 bytes long and its first three bytes equal
// the key under the case-insensitive ANSI comparison.
bool IsOnDrive(const DriveKey& key, const char* path);

}  // namespace corvane

#endif  // CORVANE_DETECT_DRIVE_KEY_H_
