#include "base/record_alloc.h"

#include <cstdlib>
#include <new>

namespace corvane {

void* AllocRecord(std::size_t size) {
  void* record = std::calloc(1, size);
  if (record == nullptr) throw std::bad_alloc();
  return record;
}

void FreeRecord(void* record) noexcept { std::free(record); }

}  // namespace corvane
