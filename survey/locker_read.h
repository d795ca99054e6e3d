// Reading what ties one process to files without a file handle: its image,
// the images and views of its address space, and its file-backed sections.
//
// The reading runs on a watched worker thread. Every call that may hang is
// bracketed by the worker's QueryGate, and nothing between Enter and Leave
// allocates, takes a lock or writes anything but the call's own output, so
// that the watcher may end the thread there and lose nothing but the
// resources this record lists (it releases them with ReleaseProcessReading).
// The reading never touches the scope or the results: it collects the names
// as the platform gives them, and the watcher's thread places them.
#ifndef CORVANE_SURVEY_LOCKER_READ_H_
#define CORVANE_SURVEY_LOCKER_READ_H_

#include <windows.h>

#include <cstddef>

#include "base/wide_text.h"

namespace corvane {
namespace survey {

// The bracket a watched worker puts around each call that may hang.
class QueryGate {
 public:
  // Before the call. False when the watcher has given the reading up: the
  // reader then stops at once and touches nothing but its own record.
  virtual bool Enter() = 0;
  // After the call; false as for Enter.
  virtual bool Leave() = 0;

 protected:
  ~QueryGate() = default;
};

// The native services the reading asks, looked up in ntdll once per run.
struct LockerNatives {
  using QueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE process, PVOID address, ULONG infoClass,
                                            PVOID info, SIZE_T length, PSIZE_T returned);
  using QuerySectionFn = LONG(NTAPI*)(HANDLE section, ULONG infoClass, PVOID info,
                                      SIZE_T length, PSIZE_T returned);
  QueryVirtualMemoryFn queryVirtualMemory = nullptr;  // ZwQueryVirtualMemory
  QuerySectionFn querySection = nullptr;              // ZwQuerySection

  // Looks both up; a missing one stays null (the reading then falls back to
  // the module list, or leaves sections unread).
  void Load();
};

// A buffer for one mapped-file name at any length (a counted string of at
// most 32,767 units and its header), owned by one reader.
struct NameBuffer {
  static constexpr std::size_t kBytes = 0x10000 + 16;
  alignas(8) unsigned char bytes[kBytes];
};

// One process, as its reader leaves it.
struct ProcessReading {
  enum Outcome {
    kPending,     // not read (yet), or given up midway
    kRead,        // everything it could say was read
    kUnread,      // its image, modules or memory could not all be read
    kEnded,       // it ended while it was read: absent, not counted
    kOutOfMemory  // a name could not be kept
  };

  // Input.
  DWORD pid = 0;
  const ULONG_PTR* sections = nullptr;  // values of its file-mapping handles
  std::size_t sectionCount = 0;

  // Output.
  Outcome outcome = kPending;
  WideString image;  // the image path in drive-letter form; empty when unread
  WideArray names;   // as the platform gives them: \??\X:\..., X:\... or \Device\...
  DWORD* kinds = nullptr;  // CORVANE_KIND_MODULE or _MAPPED, one per name
  std::size_t kindCapacity = 0;

  // What the reader holds while it reads; whatever is left here after a
  // forced end belongs to the watcher.
  HANDLE process = nullptr;
  HANDLE section = nullptr;
  void* view = nullptr;

  ProcessReading() = default;
  ProcessReading(const ProcessReading&) = delete;
  ProcessReading& operator=(const ProcessReading&) = delete;
  ~ProcessReading();

  // Appends a name with its kind; false when memory ran out.
  bool AddName(const wchar_t* name, std::size_t length, DWORD kind);
};

// Reads process `reading->pid` into `*reading`: opens it, reads its image
// path, walks its address space (ZwQueryVirtualMemory class 0, and class 2
// once per allocation of every MEM_IMAGE and MEM_MAPPED region; the module
// list only where the walk cannot serve), and names every file-backed section
// among `reading->sections` through a one-page view of a duplicate. A 32-bit
// reader on a 64-bit system reads only the image path of a 64-bit process
// (kUnread). Releases what it opened before it returns, unless `gate` gave the
// reading up. `buffer` is the reader's own.
void ReadProcess(const LockerNatives& natives, QueryGate* gate, NameBuffer* buffer,
                 ProcessReading* reading);

// Closes and unmaps what a reader that was ended left in `*reading`.
void ReleaseProcessReading(ProcessReading* reading);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_LOCKER_READ_H_
