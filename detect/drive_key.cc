/*
 * Reduces a path to its drive prefix and tests other paths against it.
 */
#include "detect/drive_key.h"

#include <cstring>

#include "base/ansi_compare.h"

namespace corvane {

DriveKey MakeDriveKey(const char* path) {
  DriveKey key = {};
  key.text[0] = path[0];
  if (path[0] != '\0') {
    key.text[1] = ':';
    key.text[2] = '\\';
  }
  return key;
}

bool IsOnDrive(const DriveKey& key, const char* path) {
  // A shorter path such as "D:" is turned away before its third byte is used.
  if (strnlen(path, 3) < 3) return false;
  char head[4] = {path[0], path[1], path[2], '\0'};
  return AnsiEqualNoCase(head, key.text);
}

}  // namespace corvane
