/*
 * Pairs calloc with free, so both must use the same C runtime heap.
 */
#include "base/record_alloc.h"

#include <cstdlib>

namespace corvane {

void* AllocRecord(std::size_t size) noexcept { return std::calloc(1, size); }

void FreeRecord(void* record) noexcept { std::free(record); }

}  // namespace corvane
