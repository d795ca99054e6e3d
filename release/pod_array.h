// A growable array of plain values (no constructors, no destructors) on the
// C runtime heap, that reports a failed allocation instead of throwing.
#ifndef CORVANE_RELEASE_POD_ARRAY_H_
#define CORVANE_RELEASE_POD_ARRAY_H_

#include <cstddef>
#include <cstdlib>

#include "base/wide_text.h"

namespace corvane {
namespace release {

template <typename T>
class PodArray {
 public:
  PodArray() = default;
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;
  ~PodArray() { std::free(items_); }

  // False, with the array unchanged, when memory ran out.
  bool Append(const T& value) {
    if (size_ == capacity_) {
      const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
      void* grown = std::realloc(items_, capacity * sizeof(T));
      if (grown == nullptr) return false;
      items_ = static_cast<T*>(grown);
      capacity_ = capacity;
    }
    items_[size_++] = value;
    return true;
  }
  void Clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T* data() { return items_; }

 private:
  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Texts, each appended as a copy.
class TextList {
 public:
  bool Append(const wchar_t* text, std::size_t length) { return AppendText(&items_, text, length); }
  bool Append(const wchar_t* text) { return AppendText(&items_, text); }
  std::size_t size() const { return items_.size(); }
  const WideString& at(std::size_t i) const { return items_[i]; }

 private:
  Array<WideString> items_;
};

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_POD_ARRAY_H_
