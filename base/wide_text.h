// Wide strings that report a failed allocation instead of throwing (see
// base/array.h for why nothing here throws).
//
// Blocks come from the C runtime heap. A WideString always holds a
// zero-terminated text once anything was assigned; a default one is empty
// (c_str() gives L"").
#ifndef CORVANE_BASE_WIDE_TEXT_H_
#define CORVANE_BASE_WIDE_TEXT_H_

#include <windows.h>

#include <cstddef>

#include "base/array.h"

namespace corvane {

class WideString {
 public:
  WideString() = default;
  WideString(const WideString&) = delete;
  WideString& operator=(const WideString&) = delete;
  WideString(WideString&& other) noexcept;
  WideString& operator=(WideString&& other) noexcept;
  ~WideString();

  // Replace or extend the text with `length` units of `text` (no terminator
  // needed). False, with the text unchanged, when memory ran out.
  bool Assign(const wchar_t* text, std::size_t length);
  bool Assign(const wchar_t* text);
  bool Append(const wchar_t* text, std::size_t length);
  bool Append(const wchar_t* text);
  void Clear();
  // Makes room for `length` units plus the terminator; false when memory ran out.
  bool Reserve(std::size_t length);

  const wchar_t* c_str() const { return data_ != nullptr ? data_ : L""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  wchar_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // units, without the terminator
};

// Appends a copy of `length` units of `text` to `*array`. False, with the
// array unchanged but failed() set, when memory ran out.
bool AppendText(Array<WideString>* array, const wchar_t* text, std::size_t length);
bool AppendText(Array<WideString>* array, const wchar_t* text);

// Ordinal comparison without regard to case (CompareStringOrdinal with
// bIgnoreCase), of `length` units each: <0, 0 or >0.
int CompareOrdinalNoCase(const wchar_t* a, std::size_t aLength, const wchar_t* b,
                         std::size_t bLength);

}  // namespace corvane

#endif  // CORVANE_BASE_WIDE_TEXT_H_
