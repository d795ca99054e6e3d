// Where a thread waits when it is inside one of ntdll's system-call stubs.
//
// A thread blocked in a system call shows, in its user-mode context, the
// instruction right after the stub's syscall instruction: the point the
// kernel returns to. Only there does it hold no user-mode lock. Anywhere
// else between a worker's gates (a hook's code patched over the stub, the
// WoW64 thunk layer) it may hold one, and ending it there would leave that
// lock held for ever.
#ifndef CORVANE_SURVEY_SYSCALL_STUB_H_
#define CORVANE_SURVEY_SYSCALL_STUB_H_

#include <cstddef>

namespace corvane {
namespace survey {

// The offsets, from the stub's first byte, of the points that a thread
// blocked in the kernel through the x64 stub `code` (at least `size` bytes
// readable) returns to, for the forms that 64-bit ntdll's stubs have:
//   Windows 10 and 11 (and Wine):
//     mov r10, rcx; mov eax, N; test byte ptr [7FFE0308h], 1; jne +3;
//     syscall; ret; int 2Eh; ret            -> 0x14 and, with int 2Eh, 0x17
//   Windows 7 to 8.1:
//     mov r10, rcx; mov eax, N; syscall; ret -> 0x0A
// Writes them to `offsets` and returns how many (at most 2); 0 for any other
// code, such as a hook's jump patched over the stub.
std::size_t StubReturnOffsets(const unsigned char* code, std::size_t size, std::size_t offsets[2]);

// Whether `ip` is a return point of the x64 stub at `stub` (StubReturnOffsets).
bool IsStubReturnPoint(const unsigned char* stub, std::size_t size, const unsigned char* ip);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_SYSCALL_STUB_H_
