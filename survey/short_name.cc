/*
 * Recognises generated short names by their shape alone, and finds the device part that two NT
 * names share. Both are plain text checks that never ask the file system.
 */
#include "survey/short_name.h"

#include "base/wide_text.h"

namespace corvane {
namespace survey {
namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool NotInShortNames(wchar_t c) {
  return c == L' ' || c == L'+' || c == L',' || c == L';' || c == L'=' || c == L'[' || c == L']';
}

// One component, without backslashes or a stream suffix.
bool IsShortShape(const wchar_t* name, std::size_t length) {
  // A value of `length` means that no dot was found.
  std::size_t dot = length;
  for (std::size_t i = 0; i < length; ++i) {
    if (NotInShortNames(name[i])) return false;
    if (name[i] != L'.') continue;
    if (dot != length) return false;  // a second dot
    dot = i;
  }
  const std::size_t base = dot;
  // The least base is `~` and one digit. An empty component, as between two backslashes, fails
  // here too.
  if (base < 2 || base > 8) return false;
  if (dot != length && (length - dot - 1 < 1 || length - dot - 1 > 3)) return false;
  std::size_t digits = 0;
  while (digits < base && IsDigit(name[base - 1 - digits])) ++digits;
  // For JOHNSM~1 the base is 8 and digits is 1, so name[6] must be the `~`.
  return digits > 0 && digits < base && name[base - 1 - digits] == L'~';
}

}  // namespace

bool HasShortNameComponent(const wchar_t* path, std::size_t length) {
  std::size_t start = 0;
  while (start < length) {
    std::size_t end = start;
    while (end < length && path[end] != L'\\') ++end;
    std::size_t componentEnd = end;
    if (end == length) {
      // The last component: its stream suffix is not part of the name.
      for (std::size_t i = start; i < end; ++i) {
        if (path[i] == L':') {
          componentEnd = i;
          break;
        }
      }
    }
    if (IsShortShape(path + start, componentEnd - start)) return true;
    // Steps over the backslash; after the last component this passes `length` and ends the loop.
    start = end + 1;
  }
  return false;
}

std::size_t ScopeVolumePrefix(const wchar_t* name, std::size_t length, const wchar_t* finalName,
                              std::size_t finalLength) {
  static const wchar_t kDevice[] = L"\\Device\\";
  constexpr std::size_t kDeviceLength = 8;
  if (finalLength <= kDeviceLength ||
      CompareOrdinalNoCase(finalName, kDeviceLength, kDevice, kDeviceLength) != 0) {
    return 0;
  }
  std::size_t device = kDeviceLength;
  while (device < finalLength && finalName[device] != L'\\') ++device;
  // For \Device\HarddiskVolume3\Users `device` is 23. The backslash required there keeps
  // \Device\HarddiskVolume31\x from matching, and the length test comes first so that name[device]
  // is within the name.
  if (device == kDeviceLength || length <= device || name[device] != L'\\' ||
      CompareOrdinalNoCase(name, device, finalName, device) != 0) {
    return 0;
  }
  return device;
}

}  // namespace survey
}  // namespace corvane
