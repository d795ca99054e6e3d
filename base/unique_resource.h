// Owning types for the library's Win32 resources, one per kind.
//
// Each owner closes its value exactly once, when it is reset, reassigned or
// destroyed, and never closes the invalid value of its kind. Closing keeps
// the thread's last error, so an owner that goes after a failed call leaves
// that call's error for the caller to read:
//   UniqueHandle      kernel handles whose failure value is NULL
//                     (OpenProcess, OpenProcessToken, CreateThread,
//                     DuplicateHandle targets)
//   UniqueFileHandle  handles whose failure value is INVALID_HANDLE_VALUE
//                     (CreateFile*)
//   UniqueFindVolume  volume searches (FindFirstVolumeW), ended with
//                     FindVolumeClose
//   UniqueModule      module references (LoadLibrary, GetModuleHandleEx
//                     without UNCHANGED_REFCOUNT), released with FreeLibrary
//   UniqueCoTaskMem   blocks of the COM task allocator (item id lists)
//   UniqueHeapBlock   a block of a given Win32 heap
//   ComPtr<T>         one COM reference
#ifndef CORVANE_BASE_UNIQUE_RESOURCE_H_
#define CORVANE_BASE_UNIQUE_RESOURCE_H_

#include <windows.h>
#include <objbase.h>

namespace corvane {

// Keeps the thread's last error across a scope (a close, a free, a release).
class LastErrorKeeper {
 public:
  LastErrorKeeper() noexcept : error_(::GetLastError()) {}
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
  ~LastErrorKeeper() { ::SetLastError(error_); }

 private:
  DWORD error_;
};

template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() noexcept : value_(Traits::Invalid()) {}
  explicit UniqueResource(Value value) noexcept : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  Value get() const noexcept { return value_; }
  bool valid() const noexcept { return value_ != Traits::Invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  Value release() noexcept {
    Value value = value_;
    value_ = Traits::Invalid();
    return value;
  }
  void reset(Value value = Traits::Invalid()) noexcept {
    if (valid()) {
      LastErrorKeeper keep;
      Traits::Close(value_);
    }
    value_ = value;
  }
  // Closes the current value and returns the slot for an out-parameter.
  Value* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Value value_;
};

struct KernelHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value value) noexcept { ::CloseHandle(value); }
};

struct FileHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value value) noexcept { ::CloseHandle(value); }
};

struct FindVolumeTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value value) noexcept { ::FindVolumeClose(value); }
};

struct ModuleTraits {
  using Value = HMODULE;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value value) noexcept { ::FreeLibrary(value); }
};

struct CoTaskMemTraits {
  using Value = void*;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value value) noexcept { ::CoTaskMemFree(value); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueFileHandle = UniqueResource<FileHandleTraits>;
using UniqueFindVolume = UniqueResource<FindVolumeTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueCoTaskMem = UniqueResource<CoTaskMemTraits>;

// A block of `heap`, given back with HeapFree(heap, 0, block).
class UniqueHeapBlock {
 public:
  UniqueHeapBlock() noexcept = default;
  UniqueHeapBlock(HANDLE heap, void* block) noexcept : heap_(heap), block_(block) {}
  UniqueHeapBlock(const UniqueHeapBlock&) = delete;
  UniqueHeapBlock& operator=(const UniqueHeapBlock&) = delete;
  UniqueHeapBlock(UniqueHeapBlock&& other) noexcept : heap_(other.heap_), block_(other.release()) {}
  UniqueHeapBlock& operator=(UniqueHeapBlock&& other) noexcept {
    if (this != &other) {
      reset();
      heap_ = other.heap_;
      block_ = other.release();
    }
    return *this;
  }
  ~UniqueHeapBlock() { reset(); }

  void* get() const noexcept { return block_; }
  template <typename T>
  T* as() const noexcept {
    return static_cast<T*>(block_);
  }
  explicit operator bool() const noexcept { return block_ != nullptr; }

  template <typename T = void>
  T* release() noexcept {
    void* block = block_;
    block_ = nullptr;
    return static_cast<T*>(block);
  }
  void reset() noexcept {
    if (block_ != nullptr) {
      LastErrorKeeper keep;
      ::HeapFree(heap_, 0, block_);
    }
    block_ = nullptr;
  }

 private:
  HANDLE heap_ = nullptr;
  void* block_ = nullptr;
};

// One COM reference; Release()d when the holder goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  void reset() noexcept {
    if (ptr_ != nullptr) {
      LastErrorKeeper keep;
      ptr_->Release();
    }
    ptr_ = nullptr;
  }
  // Releases the current reference and returns the slot for an out-parameter.
  T** put() noexcept {
    reset();
    return &ptr_;
  }
  void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

 private:
  T* ptr_ = nullptr;
};

}  // namespace corvane

#endif  // CORVANE_BASE_UNIQUE_RESOURCE_H_
