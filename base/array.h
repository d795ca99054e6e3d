// The library's one growable array, which reports a failed allocation
// instead of throwing.
//
// The library throws no C++ exception, not even std::bad_alloc: with this
// runtime the first exception thrown on a thread allocates the thread's
// exception state, and when that allocation fails as well the runtime aborts
// the host process. So every allocation of a run is checked where it is made,
// and containers of the standard library (which throw) are not used.
//
// Elements live in one block of the C runtime heap and are moved bytewise
// when it grows: T must hold no pointer into itself (WideString and the plain
// records of a run qualify). An append that cannot grow the block leaves the
// array as it was and sets failed(), which stays set, so that a long series
// of appends may be checked once at its end.
#ifndef CORVANE_BASE_ARRAY_H_
#define CORVANE_BASE_ARRAY_H_

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace corvane {

template <typename T>
class Array {
 public:
  Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  Array(Array&& other) noexcept
      : items_(other.items_),
        size_(other.size_),
        capacity_(other.capacity_),
        failed_(other.failed_) {
    other.items_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.failed_ = false;
  }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      Destroy();
      items_ = other.items_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      failed_ = other.failed_;
      other.items_ = nullptr;
      other.size_ = other.capacity_ = 0;
      other.failed_ = false;
    }
    return *this;
  }
  ~Array() { Destroy(); }

  // A new value-initialised element at the end, or null (failed() set) when
  // the array cannot grow.
  T* Append() {
    if (!Grow()) return nullptr;
    return new (&items_[size_++]) T();
  }
  // Moves `value` to the end; false (failed() set, `value` untouched) when
  // the array cannot grow.
  bool Append(T&& value) {
    if (!Grow()) return false;
    new (&items_[size_++]) T(std::move(value));
    return true;
  }
  // Copies `value` to the end (it may be an element of this array); false
  // (failed() set) when the array cannot grow.
  bool Append(const T& value) {
    T copy(value);
    return Append(std::move(copy));
  }
  // Makes room for `count` elements in all, so that appends up to it cannot fail.
  bool Reserve(std::size_t count) {
    if (count <= capacity_) return true;
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) return Fail();
    void* grown = std::realloc(static_cast<void*>(items_), count * sizeof(T));
    if (grown == nullptr) return Fail();
    items_ = static_cast<T*>(grown);
    capacity_ = count;
    return true;
  }
  // Makes the array `count` elements long: new ones value-initialised, those
  // past it destroyed. False (failed() set, the array as it was) when it
  // cannot grow.
  bool Resize(std::size_t count) {
    if (count > capacity_ && !Reserve(count)) return false;
    while (size_ > count) items_[--size_].~T();
    while (size_ < count) new (&items_[size_++]) T();
    return true;
  }
  // Records a failure to make an element before it could be appended.
  void SetFailed() { failed_ = true; }
  // Destroys the elements; keeps the block and failed().
  void Clear() {
    for (std::size_t i = 0; i < size_; ++i) items_[i].~T();
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool failed() const { return failed_; }
  T& operator[](std::size_t index) { return items_[index]; }
  const T& operator[](std::size_t index) const { return items_[index]; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool Grow() {
    if (size_ < capacity_) return true;
    if (capacity_ > static_cast<std::size_t>(-1) / 2) return Fail();
    return Reserve(capacity_ == 0 ? 8 : capacity_ * 2);
  }
  void Destroy() {
    Clear();
    std::free(static_cast<void*>(items_));
    items_ = nullptr;
    capacity_ = 0;
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace corvane

#endif  // CORVANE_BASE_ARRAY_H_
