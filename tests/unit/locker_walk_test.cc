// The walk of another process's address space where the system refuses
// MemoryRegionInformation (Wine does): an image is skipped whole only once
// class 0 shows the page before its end in the same allocation, whether that
// end came from the image's header or from another process with an image at
// the same base. The address space is scripted at the walk's natives, so
// that each layout is exactly the one that would hide a view.
#include <windows.h>

#include <string>
#include <vector>

#include "base/nt_api.h"
#include "base/nt_status.h"
#include "gtest/gtest.h"
#include "include/corvane.h"
#include "survey/locker_read.h"
#include "survey/worker.h"

namespace corvane_test {
namespace {

using corvane::survey::LockerImageEnd;
using corvane::survey::LockerJob;
using corvane::survey::LockerName;
using corvane::survey::LockerNatives;
using corvane::survey::Worker;

struct Region {
  ULONG_PTR base;
  ULONG_PTR size;
  ULONG_PTR allocation;  // 0: free
  DWORD type;            // MEM_IMAGE, MEM_MAPPED or MEM_PRIVATE
  const wchar_t* name;   // of the allocation's file
};

// Image A and the view mapped right after it, a private allocation, then
// image B. Free pages fill the gaps, up to kTop.
constexpr ULONG_PTR kA = 0x10000000, kAEnd = 0x10030000;
constexpr ULONG_PTR kView = kAEnd, kViewEnd = 0x10040000;
constexpr ULONG_PTR kB = 0x20000000, kBEnd = 0x20005000;
constexpr ULONG_PTR kTop = 0x7FFF0000;
const Region kRegions[] = {
    {kA, 0x1000, kA, MEM_IMAGE, L"\\Device\\HarddiskVolume1\\a.dll"},
    {kA + 0x1000, 0x20000, kA, MEM_IMAGE, nullptr},
    {kA + 0x21000, 0xF000, kA, MEM_IMAGE, nullptr},
    {kView, 0x10000, kView, MEM_MAPPED, L"\\Device\\HarddiskVolume1\\view.bin"},
    {0x18000000, 0x3000, 0x18000000, MEM_PRIVATE, nullptr},
    {kB, 0x1000, kB, MEM_IMAGE, L"\\Device\\HarddiskVolume1\\b.dll"},
    {kB + 0x1000, 0x2000, kB, MEM_IMAGE, nullptr},
    {kB + 0x3000, 0x2000, kB, MEM_IMAGE, nullptr},
};

struct Asked {
  int basic = 0;
  int headers = 0;
};
Asked g_asked;

// The region holding `address`, free ones made up between the listed ones.
MEMORY_BASIC_INFORMATION RegionAt(ULONG_PTR address) {
  MEMORY_BASIC_INFORMATION m = {};
  ULONG_PTR freeFrom = 0;
  for (const Region& r : kRegions) {
    if (address < r.base) break;
    if (address < r.base + r.size) {
      m.BaseAddress = reinterpret_cast<PVOID>(r.base);
      m.AllocationBase = reinterpret_cast<PVOID>(r.allocation);
      m.RegionSize = r.size;
      m.State = MEM_COMMIT;
      m.Type = r.type;
      m.Protect = PAGE_READONLY;
      return m;
    }
    freeFrom = r.base + r.size;
  }
  ULONG_PTR freeTo = kTop;
  for (const Region& r : kRegions) {
    if (r.base > address) {
      freeTo = r.base;
      break;
    }
  }
  m.BaseAddress = reinterpret_cast<PVOID>(freeFrom);
  m.RegionSize = freeTo - freeFrom;
  m.State = MEM_FREE;
  m.Protect = PAGE_NOACCESS;
  return m;
}

LONG NTAPI ScriptedQuery(HANDLE, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                         PSIZE_T returned) {
  const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(address);
  if (cls == 3) return corvane::kStatusNotImplemented;
  if (at >= kTop) return corvane::kStatusInvalidParameter;
  const MEMORY_BASIC_INFORMATION m = RegionAt(at);
  if (cls == 0) {
    ++g_asked.basic;
    if (length < sizeof m) return static_cast<LONG>(0xC0000004);
    *static_cast<MEMORY_BASIC_INFORMATION*>(info) = m;
    if (returned != nullptr) *returned = sizeof m;
    return 0;
  }
  if (cls != 2) return static_cast<LONG>(0xC0000003);  // STATUS_INVALID_INFO_CLASS
  const wchar_t* name = nullptr;
  for (const Region& r : kRegions) {
    if (r.base == reinterpret_cast<ULONG_PTR>(m.AllocationBase)) name = r.name;
  }
  if (m.State == MEM_FREE || name == nullptr) return static_cast<LONG>(0xC0000141);
  const std::wstring text(name);
  const SIZE_T bytes = text.size() * sizeof(wchar_t);
  if (length < sizeof(corvane::NtUnicodeString) + bytes) return static_cast<LONG>(0x80000005);
  corvane::NtUnicodeString* answer = static_cast<corvane::NtUnicodeString*>(info);
  answer->buffer = reinterpret_cast<PWSTR>(answer + 1);
  answer->length = answer->maximumLength = static_cast<USHORT>(bytes);
  std::copy(text.begin(), text.end(), answer->buffer);
  return 0;
}

// Each image's header, its SizeOfImage true.
LONG NTAPI ScriptedRead(HANDLE, PVOID address, PVOID buffer, SIZE_T length, PSIZE_T read) {
  const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(address);
  if (at != kA && at != kB) return static_cast<LONG>(0x8000000D);  // STATUS_PARTIAL_COPY
  ++g_asked.headers;
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  std::fill(bytes, bytes + length, 0);
  const ULONG lfanew = 0x80;
  const ULONG size = static_cast<ULONG>((at == kA ? kAEnd : kBEnd) - at);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  std::copy(reinterpret_cast<const unsigned char*>(&lfanew),
            reinterpret_cast<const unsigned char*>(&lfanew + 1), bytes + 0x3C);
  std::copy("PE\0\0", "PE\0\0" + 4, bytes + lfanew);
  std::copy(reinterpret_cast<const unsigned char*>(&size),
            reinterpret_cast<const unsigned char*>(&size + 1), bytes + lfanew + 0x50);
  *read = length;
  return 0;
}

TEST(LockerWalk, AnImageIsSkippedOnlyToAnEndConfirmedInItsAllocation) {
  const std::vector<std::wstring> everything = {
      L"\\Device\\HarddiskVolume1\\a.dll",
      L"\\Device\\HarddiskVolume1\\view.bin",
      L"\\Device\\HarddiskVolume1\\b.dll",
  };
  const struct {
    const char* name;
    std::vector<LockerImageEnd> known;
    int headers;       // read of the process
    ULONG_PTR aAfter;  // the end left for A's base
  } cases[] = {
      {"no end known: both headers read", {}, 2, kAEnd},
      {"both ends known from another process", {{kA, kAEnd}, {kB, kBEnd}}, 0, kAEnd},
      // Another image at A's base ended where this process's view ends.
      {"an end past the image, over the view", {{kA, kViewEnd}, {kB, kBEnd}}, 1, kAEnd},
      {"an end past the image, into free pages", {{kA, 0x10080000}, {kB, kBEnd}}, 1, kAEnd},
      // Confirmed, so kept; the rest of the image is walked region by region.
      {"an end within the image", {{kA, kA + 0x2000}, {kB, kBEnd}}, 0, kA + 0x2000},
      {"an end for a private allocation's base", {{0x18000000, 0x18010000}}, 2, kAEnd},
  };
  LockerNatives natives;
  natives.queryVirtualMemory = &ScriptedQuery;
  natives.readVirtualMemory = &ScriptedRead;
  natives.regionInformationRefused = true;
  Worker worker;
  ASSERT_EQ(worker.Start(sizeof(LockerJob), 10000), S_OK);
  for (const auto& c : cases) {
    g_asked = Asked();
    LockerJob* job = static_cast<LockerJob*>(worker.area());
    corvane::survey::ResetLockerJob(job, natives);
    job->process = GetCurrentProcess();  // the script answers for any
    job->imageEnds.count = static_cast<ULONG>(c.known.size());
    std::copy(c.known.begin(), c.known.end(), job->imageEnds.ends);
    worker.Post(&corvane::survey::ReadLockers);
    ASSERT_EQ(worker.Wait(10000), Worker::kDone) << c.name;
    job = static_cast<LockerJob*>(worker.area());
    ASSERT_EQ(job->outcome, LockerJob::kDone) << c.name;
    EXPECT_FALSE(job->walkRefused) << c.name;
    std::vector<std::wstring> names;
    for (const LockerName* n = corvane::survey::NextLockerName(*job, nullptr); n != nullptr;
         n = corvane::survey::NextLockerName(*job, n)) {
      names.emplace_back(n->text, n->units);
      EXPECT_EQ(n->kind, names.back() == everything[1] ? DWORD{CORVANE_KIND_MAPPED}
                                                       : DWORD{CORVANE_KIND_MODULE})
          << c.name;
    }
    EXPECT_EQ(names, everything) << c.name;
    EXPECT_EQ(g_asked.headers, c.headers) << c.name;
    // What the job leaves for the next process: the ends it confirmed, one
    // per base, after those it was given.
    std::vector<LockerImageEnd> expected = c.known;
    for (const LockerImageEnd& e : {LockerImageEnd{kA, c.aAfter}, LockerImageEnd{kB, kBEnd}}) {
      bool given = false;
      for (LockerImageEnd& k : expected) {
        if (k.base == e.base) {
          k.end = e.end;
          given = true;
        }
      }
      if (!given) expected.push_back(e);
    }
    ASSERT_EQ(job->imageEnds.count, expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(job->imageEnds.ends[i].base, expected[i].base) << c.name << ": " << i;
      EXPECT_EQ(job->imageEnds.ends[i].end, expected[i].end) << c.name << ": " << i;
    }
  }
}

}  // namespace
}  // namespace corvane_test
