// Where a worker may be ended: the return points of ntdll's x64 system-call
// stubs, read from their code (a pure step, run in-process over a table of
// stubs as Windows and Wine lay them out, and as hooks leave them).
#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "survey/syscall_stub.h"

namespace corvane_test {
namespace {

using corvane::survey::IsStubReturnPoint;
using corvane::survey::StubReturnOffsets;
using Bytes = std::vector<unsigned char>;

struct StubCase {
  const char* name;
  Bytes code;
  std::vector<std::size_t> offsets;  // expected return points
};

// NtQueryObject as each system lays it out (the service number differs).
const Bytes kWindows10 = {0x4C, 0x8B, 0xD1, 0xB8, 0x10, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25, 0x08,
                          0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xCD, 0x2E, 0xC3};
const Bytes kWine8 = {0x4C, 0x8B, 0xD1, 0xB8, 0x89, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25,
                      0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xEB,
                      0x01, 0xC3, 0xFF, 0x14, 0x25, 0x00, 0x10, 0xFE, 0x7F, 0xC3};
const Bytes kWindows7 = {0x4C, 0x8B, 0xD1, 0xB8, 0x0D, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3, 0x0F};

Bytes Patched(Bytes code, std::size_t at, const Bytes& with) {
  for (std::size_t i = 0; i < with.size(); ++i) code[at + i] = with[i];
  return code;
}

TEST(SyscallStub, ReturnPointsOfEachFormAndNoneForHooksOrOtherCode) {
  const std::vector<StubCase> cases = {
      {"Windows 10 and 11: after syscall and after int 2Eh", kWindows10, {0x14, 0x17}},
      {"Wine 8: after syscall", kWine8, {0x14}},
      {"Windows 7 to 8.1: after syscall", kWindows7, {0x0A}},
      {"inline hook: jmp rel32 over the first bytes",
       Patched(kWindows10, 0, {0xE9, 0x10, 0x20, 0x30, 0x40}),
       {}},
      {"inline hook: jmp [rip] after mov r10, rcx",
       Patched(kWindows10, 3, {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}),
       {}},
      {"hook in place of the syscall", Patched(kWindows10, 0x12, {0xE8, 0x00}), {}},
      {"cut short before the syscall", Bytes(kWindows10.begin(), kWindows10.begin() + 0x13), {}},
      {"cut short after the syscall: no int 2Eh point",
       Bytes(kWindows10.begin(), kWindows10.begin() + 0x16),
       {0x14}},
      {"a plain function", {0x48, 0x83, 0xEC, 0x28, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3}, {}},
      {"nothing", {}, {}},
  };
  for (const StubCase& c : cases) {
    std::size_t offsets[2] = {99, 99};
    const std::size_t count =
        StubReturnOffsets(c.code.empty() ? nullptr : c.code.data(), c.code.size(), offsets);
    EXPECT_EQ(std::vector<std::size_t>(offsets, offsets + count), c.offsets) << c.name;
    // Only those points are places to end a thread: every other byte of the
    // stub, and the byte after its end, are not.
    for (std::size_t at = 0; at <= c.code.size(); ++at) {
      bool expected = false;
      for (std::size_t o : c.offsets) expected = expected || o == at;
      EXPECT_EQ(IsStubReturnPoint(c.code.data(), c.code.size(), c.code.data() + at), expected)
          << c.name << " at +" << at;
    }
  }
}

}  // namespace
}  // namespace corvane_test
