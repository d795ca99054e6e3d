// The allocator of the result records that hang from the host's heads.
//
// Every USED_PROCESS after the head and every PATH_NODE that the library adds
// to a list is one block of the C runtime heap, taken here and given back only
// by FreeAllocBuff through FreeRecord. Nothing here throws.
#ifndef CORVANE_BASE_RECORD_ALLOC_H_
#define CORVANE_BASE_RECORD_ALLOC_H_

#include <cstddef>

namespace corvane {

// Returns a zero-filled block of `size` bytes, or null when the heap refuses.
void* AllocRecord(std::size_t size) noexcept;

// Gives back a block of AllocRecord; null is ignored.
void FreeRecord(void* record) noexcept;

template <typename Record>
Record* NewRecord() noexcept {
  return static_cast<Record*>(AllocRecord(sizeof(Record)));
}

}  // namespace corvane

#endif  // CORVANE_BASE_RECORD_ALLOC_H_
