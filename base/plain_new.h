// Objects on the C runtime heap, made without operator new.
//
// Even the nothrow form of operator new reports a failed allocation by
// throwing std::bad_alloc inside the runtime and catching it again, and the
// first exception on a thread allocates that thread's exception state, which
// stays for the thread's life (see base/array.h). These report a failed
// allocation as null instead.
#ifndef CORVANE_BASE_PLAIN_NEW_H_
#define CORVANE_BASE_PLAIN_NEW_H_

#include <cstdlib>
#include <new>

namespace corvane {

// A value-initialised T, or null when memory ran out.
template <typename T>
T* NewObject() {
  void* memory = std::malloc(sizeof(T));
  return memory != nullptr ? new (memory) T() : nullptr;
}

// Destroys and frees an object of NewObject; null is ignored.
template <typename T>
void DeleteObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  std::free(object);
}

}  // namespace corvane

#endif  // CORVANE_BASE_PLAIN_NEW_H_
