/*
 * Keeps counted, zero-terminated wide text in one heap block and reports failed growth as false.
 * Assign and Append call Reserve before they touch the text, so a failure leaves the old content
 * in place. Capacity counts characters without the terminator, for which the block has one extra.
 */
#include "base/wide_text.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace corvane {

WideString::WideString(WideString&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

WideString& WideString::operator=(WideString&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

WideString::~WideString() { std::free(data_); }

bool WideString::Reserve(std::size_t length) {
  // The null test makes even a length of 0 allocate, since the callers write a terminator
  // afterwards.
  if (data_ != nullptr && length <= capacity_) return true;
  // Doubles from 15: a length of 40 goes through 30 to 60, and 61 characters are allocated.
  std::size_t capacity = capacity_ < 15 ? 15 : capacity_;
  while (capacity < length) {
    // Keeps both the doubling and the byte count below from wrapping.
    if (capacity > (static_cast<std::size_t>(-1) / sizeof(wchar_t) - 1) / 2) return false;
    capacity *= 2;
  }
  void* grown = std::realloc(data_, (capacity + 1) * sizeof(wchar_t));
  if (grown == nullptr) return false;
  data_ = static_cast<wchar_t*>(grown);
  // A fresh block reads as an empty string at once.
  if (capacity_ == 0 && size_ == 0) data_[0] = L'\0';
  capacity_ = capacity;
  return true;
}

bool WideString::Assign(const wchar_t* text, std::size_t length) {
  if (!Reserve(length)) return false;
  std::memmove(data_, text, length * sizeof(wchar_t));
  size_ = length;
  data_[size_] = L'\0';
  return true;
}

bool WideString::Assign(const wchar_t* text) { return Assign(text, std::wcslen(text)); }

bool WideString::Append(const wchar_t* text, std::size_t length) {
  // Checked first, because a wrapped sum would make Reserve succeed with too little room.
  if (length > static_cast<std::size_t>(-1) / sizeof(wchar_t) - size_ - 1) return false;
  if (!Reserve(size_ + length)) return false;
  std::memmove(data_ + size_, text, length * sizeof(wchar_t));
  size_ += length;
  data_[size_] = L'\0';
  return true;
}

bool WideString::Append(const wchar_t* text) { return Append(text, std::wcslen(text)); }

void WideString::Clear() {
  size_ = 0;
  if (data_ != nullptr) data_[0] = L'\0';
}

bool AppendText(Array<WideString>* array, const wchar_t* text, std::size_t length) {
  WideString copy;
  if (!copy.Assign(text, length)) {
    // The array never saw this failure, so it is recorded by hand for callers that check failed()
    // once at the end.
    array->SetFailed();
    return false;
  }
  return array->Append(std::move(copy));
}

bool AppendText(Array<WideString>* array, const wchar_t* text) {
  return AppendText(array, text, std::wcslen(text));
}

int CompareOrdinalNoCase(const wchar_t* a, std::size_t aLength, const wchar_t* b,
                         std::size_t bLength) {
  // CompareStringOrdinal takes int lengths; paths stay far below that.
  const int result =
      CompareStringOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE);
  // CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN are 1, 2 and 3, which become -1, 0 and 1.
  return result - CSTR_EQUAL;
}

}  // namespace corvane
