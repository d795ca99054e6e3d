#include "survey/syscall_stub.h"

namespace corvane {
namespace survey {
namespace {

// `pattern` at `code`, a 0x100 entry matching any byte (the service number).
bool Matches(const unsigned char* code, std::size_t size, const unsigned short* pattern,
             std::size_t length) {
  if (size < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (pattern[i] != 0x100 && code[i] != pattern[i]) return false;
  }
  return true;
}

constexpr unsigned short kAny = 0x100;

// mov r10, rcx; mov eax, imm32
constexpr unsigned short kPrologue[] = {0x4C, 0x8B, 0xD1, 0xB8, kAny, kAny, kAny, kAny};
// test byte ptr [7FFE0308h], 1; jne +3; syscall; ret
constexpr unsigned short kTestedSyscall[] = {0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE, 0x7F,
                                             0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3};
// syscall; ret
constexpr unsigned short kSyscall[] = {0x0F, 0x05, 0xC3};
// int 2Eh; ret
constexpr unsigned short kInt2E[] = {0xCD, 0x2E, 0xC3};

template <std::size_t kN>
bool At(const unsigned char* code, std::size_t size, std::size_t offset,
        const unsigned short (&pattern)[kN]) {
  return offset <= size && Matches(code + offset, size - offset, pattern, kN);
}

}  // namespace

std::size_t StubReturnOffsets(const unsigned char* code, std::size_t size, std::size_t offsets[2]) {
  if (code == nullptr || !At(code, size, 0, kPrologue)) return 0;
  const std::size_t body = sizeof kPrologue / sizeof kPrologue[0];
  if (At(code, size, body, kTestedSyscall)) {
    std::size_t count = 0;
    offsets[count++] = body + 12;                                         // after syscall
    if (At(code, size, body + 13, kInt2E)) offsets[count++] = body + 15;  // after int 2Eh
    return count;
  }
  if (At(code, size, body, kSyscall)) {
    offsets[0] = body + 2;
    return 1;
  }
  return 0;
}

bool IsStubReturnPoint(const unsigned char* stub, std::size_t size, const unsigned char* ip) {
  std::size_t offsets[2];
  const std::size_t count = StubReturnOffsets(stub, size, offsets);
  for (std::size_t i = 0; i < count; ++i) {
    if (ip == stub + offsets[i]) return true;
  }
  return false;
}

}  // namespace survey
}  // namespace corvane
