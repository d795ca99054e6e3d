// The classic run's array of ANSI paths of MAX_PATH bytes each, which reports
// a failed allocation instead of throwing (base/array.h says why nothing in
// the library throws).
#ifndef CORVANE_BASE_PATH_ARRAY_H_
#define CORVANE_BASE_PATH_ARRAY_H_

#include <windows.h>

#include <cstddef>

namespace corvane {

class PathArray {
 public:
  PathArray() = default;
  PathArray(const PathArray&) = delete;
  PathArray& operator=(const PathArray&) = delete;
  ~PathArray();

  // Appends a copy of `path` (cut to MAX_PATH - 1 bytes). Returns false, with
  // the array unchanged and failed() set, when the array cannot grow.
  bool Append(const char* path);

  std::size_t size() const { return size_; }
  const char* at(std::size_t index) const { return items_[index]; }
  bool failed() const { return failed_; }

 private:
  char (*items_)[MAX_PATH] = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace corvane

#endif  // CORVANE_BASE_PATH_ARRAY_H_
