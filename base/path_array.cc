/*
 * Stores fixed-size path slots in one block that doubles when full, from 8 to 16 to 32 slots.
 */
#include "base/path_array.h"

#include <cstdlib>
#include <cstring>

namespace corvane {

PathArray::~PathArray() { std::free(items_); }

bool PathArray::Append(const char* path) {
  if (size_ == capacity_) {
    const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    void* grown = std::realloc(items_, capacity * sizeof *items_);
    // A failed realloc leaves the old block valid, so the stored paths survive.
    if (grown == nullptr) {
      failed_ = true;
      return false;
    }
    items_ = static_cast<char(*)[MAX_PATH]>(grown);
    capacity_ = capacity;
  }
  // Stops at 259 bytes, leaving room for the terminator.
  const std::size_t length = strnlen(path, MAX_PATH - 1);
  std::memcpy(items_[size_], path, length);
  items_[size_][length] = '\0';
  ++size_;
  return true;
}

}  // namespace corvane
