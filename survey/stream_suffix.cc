#include "survey/stream_suffix.h"

#include <initializer_list>

namespace corvane {
namespace survey {
namespace {

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

bool SameAscii(const wchar_t* text, std::size_t length, const wchar_t* ascii) {
  std::size_t i = 0;
  for (; i < length && ascii[i] != L'\0'; ++i) {
    if (Upper(text[i]) != ascii[i]) return false;
  }
  return i == length && ascii[i] == L'\0';
}

}  // namespace

std::size_t WithoutDefaultStream(const wchar_t* name, std::size_t length) {
  // The last component, and its first colon.
  std::size_t start = length;
  while (start > 0 && name[start - 1] != L'\\') --start;
  std::size_t colon = start;
  while (colon < length && name[colon] != L':') ++colon;
  if (colon == length || colon == start) return length;
  const wchar_t* suffix = name + colon;
  const std::size_t units = length - colon;
  // name:type with an empty stream name, or the folder's index by name.
  for (const wchar_t* whole :
       {L"::$DATA", L"::$INDEX_ALLOCATION", L":$I30:$INDEX_ALLOCATION", L":$I30"}) {
    if (SameAscii(suffix, units, whole)) return colon;
  }
  return length;
}

}  // namespace survey
}  // namespace corvane
